#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "extension/api/clock.h"
#include "extension/logger/logger.h"

namespace extension::webserver {

// The log lines that requests from outside cause: who is turned away (a page whose origin is not allowed, a
// request under a name that is not this agent's), and what pages do wrong on the push channel. IT sees who is
// locked out, but no page can fill the log: each origin or host is said at most once a minute, and all of
// these lines together at most LINES_PER_MINUTE a minute; what is left out beyond that is counted, and the
// count logged in one line when the minute is over (with the next such line, or the next request checked).
class RefusalLog {
 public:
  static constexpr int LINES_PER_MINUTE = 10;

  // The minutes are counted on `clock`, which must outlive the log.
  RefusalLog(logger::Logger& log, api::Clock& clock);

  // A page from `origin` was refused: its origin is not in allowed_hosts.
  void RefusedOrigin(std::string_view origin);
  // A request named `host`, which is not a name of this agent.
  void RefusedHost(std::string_view host);
  // Any other line a page caused (a read error, a message that is not its announcement): under the same
  // limit, without the once-a-minute rule of refusals.
  void Print(std::string_view line);
  // Logs the count of what the last minute left out, if that minute is over.
  void Flush();

 private:
  // `key` is empty for a line that is not a refusal.
  void Log(const std::string& key, std::string_view line);
  // Under mutex_: starts a new minute if the current one is over, giving the line that counts what it left out.
  std::optional<std::string> RollMinute(api::Clock::TimePoint now);

  logger::Logger& log_;
  api::Clock& clock_;
  std::mutex mutex_;  // guards what follows: refusals come from every connection's thread
  std::unordered_map<std::string, api::Clock::TimePoint> lastLogged_;
  std::optional<api::Clock::TimePoint> minuteStart_;  // of the minute whose lines are being counted
  int loggedInMinute_ = 0;
  long long leftOut_ = 0;  // in the current minute
};

}  // namespace extension::webserver
