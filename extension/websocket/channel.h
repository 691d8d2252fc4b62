#pragma once

// Heavy: Beast types. Include only from the web front's own translation units.
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "extension/api/handler.h"
#include "extension/logger/logger.h"
#include "extension/webserver/allowed_hosts.h"
#include "extension/webserver/handlers.h"
#include "extension/webserver/page_access.h"
#include "extension/webserver/runtime.h"
#include "extension/webserver/status.h"
#include "extension/websocket/timings.h"

namespace extension::webserver {
class ClockTimer;
}

namespace extension::websocket {

struct ChannelState;

// The device's word that it may have something new, on its way to the broadcast.
struct ChangeNotice {
  std::atomic<bool> posted{false};  // a wake-up is queued on the broadcast's loop
  bool pending = false;             // on the broadcast's loop: a pass for the pages of changes is due
};

// The push channel: every request is a WebSocket handshake attempt, but for a plain request of /status when
// given. Requests that pass the checks are taken over as pages; the others get the failure answer. A
// broadcast pass every period sends each registered page the record whenever it differs from the last one
// it was sent; pages that asked for changes get a pass of their own as soon as the device says it may have
// something new.
class PushChannel final : public webserver::RequestHandler, public webserver::UpgradeHandler {
 public:
  // `access` says which pages and names are let in (the same as the polling side's, /status included), and
  // takes the log lines that pages cause, refusals and errors; the fan-out's own lines go to `log`. The
  // handler and the timings' clock are the program's, borrowed: they outlive the channel and the device
  // calls it started. Nothing runs before Start.
  PushChannel(logger::Logger& log, webserver::Runtime& runtime, api::Handler& handler, webserver::PageAccess access,
              Timings timings, std::shared_ptr<const webserver::StatusEndpoint> status = nullptr);
  ~PushChannel() override;

  // Starts the broadcast passes on the runtime's event loop, the first one period from now.
  void Start();
  // Lets go of every registered page; for the way out, once the runtime has stopped.
  void Stop();
  // What the device is to call (api::Handler::SetChangeListener) when it may have something new: a pass for
  // the pages that asked for changes follows at once, on the broadcast's loop. Calls that come while one is
  // due or running give one more pass, not one each. Safe from any thread, for as long as the runtime's
  // event loops exist.
  std::function<void()> ChangeListener();

  // The status of a plain request of /status; otherwise the handshake failure answer for a request that did
  // not pass the checks.
  webserver::Response Answer(const webserver::Request& request) override;
  // The failure answer asks no device; the status may.
  webserver::AnswerThread AnswerOn(const webserver::Request& request) const override;
  // True when the request passes the handshake checks (the origin among them).
  bool Accepts(const webserver::Request& request) override;
  void TakeOver(webserver::TakenConnection<webserver::PlainStream> connection) override;
  void TakeOver(webserver::TakenConnection<webserver::TlsStream> connection) override;

  // The number of registered pages.
  std::size_t PageCount() const;

 private:
  std::shared_ptr<ChannelState> state_;
  bool IsStatusRequest(const webserver::Request& request) const;

  webserver::PageAccess access_;                             // set once, only read afterwards
  std::shared_ptr<const webserver::StatusEndpoint> status_;  // set once, only read afterwards
  std::shared_ptr<webserver::ClockTimer> broadcastTimer_;    // shared with the broadcast task
  std::shared_ptr<ChangeNotice> notice_;                     // shared with the broadcast task and the device
};

}  // namespace extension::websocket
