#pragma once

// Heavy: Asio and Beast. Include only from the web front's own translation units.
#include <memory>
#include <string>
#include <vector>

#include "extension/api/handler.h"
#include "extension/webserver/handlers.h"
#include "extension/websocket/fanout.h"
#include "extension/websocket/timings.h"

namespace boost::asio {
class thread_pool;
}

namespace extension::websocket {

// What the channel's pages share with its broadcast.
struct ChannelState {
  Timings timings;
  std::shared_ptr<api::Handler> handler;
  boost::asio::thread_pool& devicePool;
  Fanout fanout;
};

// Runs a page's connection whose opening request passed the handshake checks: the switch to WebSocket, the
// page's announcement, the wait for readers and the registration with the fan-out, then its writer until it
// leaves. Reads go on all along, so that a page that leaves is noticed (and dropped) at once.
void StartPage(webserver::TakenConnection<webserver::PlainStream> connection, std::shared_ptr<ChannelState> state);
void StartPage(webserver::TakenConnection<webserver::TlsStream> connection, std::shared_ptr<ChannelState> state);

}  // namespace extension::websocket
