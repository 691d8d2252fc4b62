#include "extension/webserver/refusal_log.h"

#include <chrono>
#include <utility>

#include "extension/text/quote.h"

namespace extension::webserver {
namespace {

constexpr auto QUIET_PERIOD = std::chrono::minutes(1);
// Origins and hosts come from any page: what the log keeps of one, and how many are remembered at once.
constexpr std::size_t LONGEST_LOGGED = 200;
constexpr std::size_t MOST_REMEMBERED = 1024;

std::string Shown(std::string_view value) {
  if (value.size() <= LONGEST_LOGGED) return text::Quote(value);
  return text::Quote(value.substr(0, LONGEST_LOGGED)) + "... (" + std::to_string(value.size()) + " bytes)";
}

}  // namespace

RefusalLog::RefusalLog(logger::Logger& log, std::shared_ptr<api::Clock> clock) : log_(log), clock_(std::move(clock)) {}

void RefusalLog::RefusedOrigin(std::string_view origin) {
  Log("origin " + std::string(origin.substr(0, LONGEST_LOGGED)),
      "Refused a page from origin " + Shown(origin) + ": not in allowed_hosts");
}

void RefusalLog::RefusedHost(std::string_view host) {
  Log("host " + std::string(host.substr(0, LONGEST_LOGGED)),
      "Refused a request for host " + Shown(host) + ": not a name of this machine");
}

void RefusalLog::Log(const std::string& key, const std::string& line) {
  const auto now = clock_->Now();
  {
    std::lock_guard lock(mutex_);
    if (const auto last = lastLogged_.find(key); last != lastLogged_.end() && now - last->second < QUIET_PERIOD) {
      return;
    }
    if (lastLogged_.size() >= MOST_REMEMBERED) {
      std::erase_if(lastLogged_, [now](const auto& entry) { return now - entry.second >= QUIET_PERIOD; });
      if (lastLogged_.size() >= MOST_REMEMBERED) lastLogged_.clear();  // a flood of names: forget them all
    }
    lastLogged_[key] = now;
  }
  log_.Print(line);
}

}  // namespace extension::webserver
