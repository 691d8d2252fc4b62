#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "extension/api/clock.h"
#include "extension/logger/logger.h"

namespace extension::webserver {

// Says who is being turned away (a page whose origin is not allowed, a request under a name that is not
// local), at most once a minute for each of them: IT sees who is locked out, and a page that retries every
// second cannot fill the log.
class RefusalLog {
 public:
  explicit RefusalLog(logger::Logger& log, std::shared_ptr<api::Clock> clock = std::make_shared<api::SteadyClock>());

  // A page from `origin` was refused: its origin is not in allowed_hosts.
  void RefusedOrigin(std::string_view origin);
  // A plain-HTTP request named `host`, which is not a name of this machine.
  void RefusedHost(std::string_view host);

 private:
  void Log(const std::string& key, const std::string& line);

  logger::Logger& log_;
  const std::shared_ptr<api::Clock> clock_;
  std::mutex mutex_;  // guards lastLogged_: refusals come from every connection's thread
  std::unordered_map<std::string, api::Clock::TimePoint> lastLogged_;
};

}  // namespace extension::webserver
