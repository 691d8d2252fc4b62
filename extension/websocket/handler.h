#pragma once

#include <memory>
#include <string_view>

#include "extension/api/handler.h"
#include "extension/webserver/stream.h"

namespace extension::websocket {

// Stores the device handler the push channel asks. Set before the server listens.
void SetHandler(std::shared_ptr<api::Handler> item);

// Sets the hosts whose pages may open the channel from the configured comma-separated text.
void SetAllowedHosts(std::string_view hosts);

// Takes over a connection whose first request has been read (`buffer` holds any bytes read past it) and runs
// the handshake, the announcement and the wait for readers in the calling connection task.
void ConnectionHandler(webserver::PlainStream&& stream, webserver::Request&& request, boost::beast::flat_buffer& buffer);
void ConnectionHandler(webserver::TlsStream&& stream, webserver::Request&& request, boost::beast::flat_buffer& buffer);

// The broadcast loop: a pass every 3 seconds, for the life of the process.
[[noreturn]] void StartSendingDataIfNecessary();

}  // namespace extension::websocket
