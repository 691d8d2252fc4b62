// Placeholder until the push channel lands: every handshake is refused as a bad request.
#include "extension/websocket/handler.h"

#include <thread>

namespace extension::websocket {
namespace {

template <class Stream>
void refuse(Stream& stream) {
  namespace http = boost::beast::http;
  webserver::Response response{http::status::bad_request, 11};
  response.set("Sec-Websocket-Version", "13");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "Bad Request\nCould not open websocket connection\n";
  response.prepare_payload();
  boost::beast::error_code ec;
  http::write(stream, response, ec);
}

}  // namespace

void SetHandler(std::shared_ptr<api::Handler>) {}
void SetAllowedHosts(std::string_view) {}
void ConnectionHandler(webserver::PlainStream&& stream, webserver::Request&&, boost::beast::flat_buffer&) { refuse(stream); }
void ConnectionHandler(webserver::TlsStream&& stream, webserver::Request&&, boost::beast::flat_buffer&) { refuse(stream); }
void StartSendingDataIfNecessary() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace extension::websocket
