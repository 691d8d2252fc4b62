#pragma once

#include <memory>

#include "extension/api/handler.h"
#include "extension/model/config/server_config.h"

namespace extension::webserver {

// Serves the polling endpoints (or, with UseWs, the WebSocket push channel) over HTTP or HTTPS on every
// local address at config.Port. Never returns: when serving fails it logs "Web server run error: ..." and
// ends the process with status 1.
[[noreturn]] void Init(const std::shared_ptr<api::Handler>& handler, const model::config::ServerConfig& config);

}  // namespace extension::webserver
