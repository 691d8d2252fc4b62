#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "extension/api/clock.h"
#include "extension/api/handler.h"
#include "extension/config/settings.h"
#include "extension/initializer/change_relay.h"
#include "extension/logger/logger.h"

namespace extension::initializer {

// The web front as start-up builds it: the HTTP/HTTPS server with the polling endpoints, or in push mode
// with the WebSocket channel taking every request; their threads; and the order in which they stop.
class WebFront {
 public:
  // Listens and serves until Stop. Fails with the server's error (port taken, certificate missing, ...).
  // Every deadline, tick and uptime is read on `clock`. `application`, `version` and `program` name the agent
  // in its /status answer. What it logs goes to `log`. In push mode the channel listens on `changes` (the
  // relay the device was told to call) from the start until Stop. The handler and the clock are the
  // program's, borrowed: both must outlive the web front, and the device calls it leaves running (see
  // JoinDeviceCalls).
  static api::Result<std::unique_ptr<WebFront>> Start(logger::Logger& log, api::Handler& handler, api::Clock& clock,
                                                      const config::ServerSettings& config,
                                                      const std::string& application, const std::string& version,
                                                      const std::string& program,
                                                      std::shared_ptr<ChangeRelay> changes = nullptr);
  ~WebFront();
  WebFront(const WebFront&) = delete;
  WebFront& operator=(const WebFront&) = delete;

  // Stops accepting and serving, joins the I/O threads and lets go of every page. Device calls in progress
  // finish in the background until the web front is destroyed.
  void Stop();
  // After Stop: waits at most `bound` for the device calls in progress. False when one still runs, held
  // inside a device's library: the web front must then be left to the process's end, not destroyed.
  bool JoinDeviceCalls(std::chrono::milliseconds bound);

 private:
  struct Parts;
  explicit WebFront(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace extension::initializer
