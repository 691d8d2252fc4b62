/*
 * Ignores SIGPIPE for the whole process, so such writes fail with EPIPE.
 */
#include <csignal>

#include "extension/platform/process.h"

namespace extension::platform {

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace extension::platform
