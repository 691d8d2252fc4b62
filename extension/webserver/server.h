#pragma once

#include "extension/api/error.h"
#include "extension/model/config/server_config.h"

namespace extension::webserver {

// Listens on every local address (IPv6 and IPv4 on one dual-stack socket; IPv4 alone where the machine has
// no IPv6) and serves each connection in a thread of its own, so a slow device call holds up nobody else.
// In push mode the first request of a connection goes to the WebSocket channel, otherwise to the polling
// routes. Returns only when serving fails, with the reason.
api::Error Serve(const model::config::ServerConfig& config);

}  // namespace extension::webserver
