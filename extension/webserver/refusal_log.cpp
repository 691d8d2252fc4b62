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

std::string Shown(std::string_view value) { return text::Shortened(value, LONGEST_LOGGED, text::Quote); }

}  // namespace

RefusalLog::RefusalLog(logger::Logger& log, api::Clock& clock) : log_(log), clock_(clock) {}

void RefusalLog::RefusedOrigin(std::string_view origin) {
  Log("origin " + std::string(origin.substr(0, LONGEST_LOGGED)),
      "Refused a page from origin " + Shown(origin) + ": not in allowed_hosts");
}

void RefusalLog::RefusedHost(std::string_view host) {
  Log("host " + std::string(host.substr(0, LONGEST_LOGGED)),
      "Refused a request for host " + Shown(host) + ": not a name of this machine");
}

void RefusalLog::Print(std::string_view line) { Log({}, line); }

void RefusalLog::Flush() {
  std::optional<std::string> summary;
  {
    std::lock_guard lock(mutex_);
    summary = RollMinute(clock_.Now());
  }
  if (summary) log_.Print(*summary);
}

std::optional<std::string> RefusalLog::RollMinute(api::Clock::TimePoint now) {
  if (minuteStart_ && now - *minuteStart_ < QUIET_PERIOD) return std::nullopt;
  std::optional<std::string> summary;
  if (leftOut_ > 0) {
    summary = "... " + std::to_string(leftOut_) + " more refused requests and page errors not logged in one minute";
  }
  minuteStart_.reset();
  loggedInMinute_ = 0;
  leftOut_ = 0;
  return summary;
}

void RefusalLog::Log(const std::string& key, std::string_view line) {
  const auto now = clock_.Now();
  std::optional<std::string> summary;
  {
    std::lock_guard lock(mutex_);
    summary = RollMinute(now);
    if (!key.empty()) {
      // Said within the minute already: nothing new for IT, and not counted either.
      if (const auto last = lastLogged_.find(key); last != lastLogged_.end() && now - last->second < QUIET_PERIOD) {
        line = {};
      }
    }
    if (!line.empty() && loggedInMinute_ >= LINES_PER_MINUTE) {
      ++leftOut_;
      line = {};
    }
    if (!line.empty()) {
      if (!minuteStart_) minuteStart_ = now;
      ++loggedInMinute_;
      if (!key.empty()) {
        if (lastLogged_.size() >= MOST_REMEMBERED) {
          std::erase_if(lastLogged_, [now](const auto& entry) { return now - entry.second >= QUIET_PERIOD; });
          if (lastLogged_.size() >= MOST_REMEMBERED) lastLogged_.clear();  // a flood of names: forget them all
        }
        lastLogged_[key] = now;
      }
    }
  }
  if (summary) log_.Print(*summary);
  if (!line.empty()) log_.Print(line);
}

}  // namespace extension::webserver
