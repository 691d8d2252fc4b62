/*
 * Hands the handler and, with UseWs, the allowed hosts to the web parts, then serves on the
 * calling thread; any return from serving is fatal.
 */
#include "extension/webserver/init.h"

#include <thread>

#include "extension/logger/logger.h"
#include "extension/webserver/server.h"
#include "extension/webserver/webserver.h"
#include "extension/websocket/handler.h"

namespace extension::webserver {

void Init(const std::shared_ptr<api::Handler>& handler, const model::config::ServerConfig& config) {
  SetHandler(handler);
  if (config.UseWs) {
    websocket::SetHandler(handler);
    websocket::SetAllowedHosts(config.AllowedHosts);
    // Detached because Serve occupies this thread; started only after the handler is set.
    std::thread(websocket::StartSendingDataIfNecessary).detach();
  }
  const api::Error error = Serve(config);
  logger::Fatal("Web server run error: " + error.text);
}

}  // namespace extension::webserver
