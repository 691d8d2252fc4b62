/*
 * Changes two settings that hold for the whole process: what SIGPIPE does and how many descriptors
 * may be open.
 */
#include <sys/resource.h>

#include <csignal>

#include "extension/platform/process.h"

namespace extension::platform {

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// The soft limit raised to the hard one.
std::optional<std::size_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refused raise leaves the old values in place, so the result is the limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace extension::platform
