#pragma once

// Heavy: Asio and Beast. Include only from the web front's own translation units.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extension/api/handler.h"
#include "extension/logger/logger.h"
#include "extension/webserver/handlers.h"
#include "extension/webserver/refusal_log.h"
#include "extension/websocket/fanout.h"
#include "extension/websocket/timings.h"

namespace boost::asio {
class thread_pool;
}

namespace extension::websocket {

// What the channel's pages share with its broadcast.
struct ChannelState {
  logger::Logger& log;  // the pages' read and send errors, and the fan-out's
  Timings timings;
  api::Handler& handler;  // the program's: it outlives the channel and every device call the channel started
  boost::asio::thread_pool& devicePool;
  // What pages do wrong (read errors, stray messages, stuck sends), under the web front's limit on what outside
  // requests may write to the log.
  std::shared_ptr<webserver::RefusalLog> outside;
  Fanout fanout{log};
  // Called once a page that asked for changes is registered, from its loop: it gets a pass of its own at
  // once instead of at the next period's, so that a scan made while it waited for its readers (and served
  // for a few seconds only) still reaches it.
  std::function<void()> pageJoined;
};

// Runs a page's connection whose opening request passed the handshake checks: the switch to WebSocket, the
// page's announcement, the wait for readers and the registration with the fan-out, then its writer until it
// leaves. Reads go on all along, so that a page that leaves is noticed (and dropped) at once.
void StartPage(webserver::TakenConnection<webserver::PlainStream> connection, std::shared_ptr<ChannelState> state);
void StartPage(webserver::TakenConnection<webserver::TlsStream> connection, std::shared_ptr<ChannelState> state);

}  // namespace extension::websocket
