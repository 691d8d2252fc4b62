#include "extension/initializer/web_front.h"

#include "extension/webserver/server.h"
#include "extension/webserver/status.h"
#include "extension/webserver/webserver.h"
#include "extension/websocket/channel.h"

namespace extension::initializer {

// Declared in the order of building; destroyed the other way round, the runtime last, since the others'
// sockets and timers live on its event loop.
struct WebFront::Parts {
  webserver::Runtime runtime;
  std::shared_ptr<websocket::PushChannel> channel;  // push mode only
  std::unique_ptr<webserver::Server> server;
  std::shared_ptr<ChangeRelay> changes;  // push mode: its listener is the channel's, until Stop
};

WebFront::WebFront(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

WebFront::~WebFront() { Stop(); }

api::Result<std::unique_ptr<WebFront>> WebFront::Start(logger::Logger& log, api::Handler& handler, api::Clock& clock,
                                                       const config::ServerSettings& config,
                                                       const std::string& application, const std::string& version,
                                                       const std::string& program,
                                                       std::shared_ptr<ChangeRelay> changes) {
  auto parts = std::make_unique<Parts>();
  webserver::PageAccess access(log, clock, config.allowedHosts, config.tls.has_value());
  auto status = std::make_shared<const webserver::StatusEndpoint>(handler,
                                                                  webserver::AgentFacts{.application = application,
                                                                                        .version = version,
                                                                                        .program = program,
                                                                                        .push = config.push,
                                                                                        .tls = config.tls.has_value()},
                                                                  access, clock);
  std::shared_ptr<webserver::RequestHandler> routes;
  if (config.push) {
    parts->channel = std::make_shared<websocket::PushChannel>(log, parts->runtime, handler, access,
                                                              websocket::Timings{.clock = &clock}, std::move(status));
    routes = parts->channel;
  } else {
    routes = std::make_shared<webserver::PollingEndpoints>(handler, access, std::move(status));
  }
  auto server =
      webserver::Server::Start(log, parts->runtime, config, routes, parts->channel, webserver::Limits{.clock = &clock});
  if (!server) return std::unexpected(server.error());
  parts->server = std::move(*server);
  // Every copy of the access (polling, /status, the push channel) shares these names.
  access.ServeCertificateNames(parts->server->CertificateNames());
  if (parts->channel) {
    if (changes) {
      changes->Listen(parts->channel->ChangeListener());
      parts->changes = std::move(changes);
    }
    parts->channel->Start();
  }
  parts->runtime.Run();
  return std::unique_ptr<WebFront>(new WebFront(std::move(parts)));
}

void WebFront::Stop() {
  // The device calls nobody from here on: the channel's listener needs the event loops, which go next.
  if (parts_->changes) parts_->changes->Listen(nullptr);
  parts_->runtime.Stop();
  if (parts_->channel) parts_->channel->Stop();
}

bool WebFront::JoinDeviceCalls(std::chrono::milliseconds bound) { return parts_->runtime.JoinDeviceCalls(bound); }

}  // namespace extension::initializer
