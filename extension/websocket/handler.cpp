// The push channel's entry points and its handshake over Beast. The handshake checks are made here, in the
// order and with the answers the pages know; Beast is only asked to switch an approved connection over.
#include "extension/websocket/handler.h"

#include <openssl/evp.h>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "extension/webserver/webserver.h"
#include "extension/websocket/allowed_hosts.h"
#include "extension/websocket/beast_connection.h"
#include "extension/websocket/handshake.h"
#include "extension/websocket/push_channel.h"

namespace extension::websocket {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// A page that does not read a message within this time is dropped like one whose send failed.
constexpr std::chrono::seconds SEND_TIME_LIMIT{10};

// The package state lives for the whole process and is never destroyed: the broadcast task and connection
// tasks may still be running while exit() runs static destructors.
api::SteadyClock& steadyClock() {
  static auto* clock = new api::SteadyClock;
  return *clock;
}

PushChannel& channel() {
  static auto* item = new PushChannel(steadyClock());
  return *item;
}

Watchdog& sendWatchdog() {
  static auto* item = new Watchdog;
  return *item;
}

// Set before the server listens, only read afterwards.
std::vector<std::string>& allowedHosts() {
  static auto* hosts = new std::vector<std::string>{"*"};
  return *hosts;
}

std::vector<std::string> values(const webserver::Request& request, http::field name) {
  std::vector<std::string> found;
  const auto [first, last] = request.equal_range(name);
  for (auto it = first; it != last; ++it) found.emplace_back(it->value());
  return found;
}

HandshakeRequest describe(const webserver::Request& request) {
  return HandshakeRequest{
      .isGet = request.method() == http::verb::get,
      .connection = values(request, http::field::connection),
      .upgrade = values(request, http::field::upgrade),
      .version = values(request, http::field::sec_websocket_version),
      .origin = values(request, http::field::origin),
      .key = values(request, http::field::sec_websocket_key),
  };
}

// RFC 6455: base64 of the SHA-1 of the page's key and the protocol's fixed GUID.
std::string acceptKey(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr);
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int encodedLength = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encodedLength));
}

// What Beast's accept is given once our own checks have passed. Beast applies stricter rules of its own
// (HTTP/1.1 only, a Host header, a key of at most 24 bytes, the version exactly "13"), which would change
// the answers pages get; so it sees a request that passes them all, and the accept key is set from the
// page's real key by the decorator.
http::request<http::empty_body> approvedRequest() {
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::connection, "upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA==");
  return request;
}

template <class Stream>
void closeSocket(Stream& stream) {
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
}

// Writes the failure answer; false when it could not be written.
template <class Stream>
bool refuse(Stream& stream, const webserver::Request& request, const HandshakeRefusal& refusal) {
  webserver::Response response{static_cast<http::status>(refusal.status), request.version()};
  response.set("Sec-Websocket-Version", "13");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::date, webserver::HttpDate());
  response.body() = refusalBody(refusal);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  beast::error_code ec;
  http::write(stream, response, ec);
  return !ec;
}

template <class Stream>
void connectionHandler(Stream& stream, webserver::Request&& first, beast::flat_buffer& buffer) {
  webserver::Request request = std::move(first);
  // Every request of a kept-alive connection is a handshake attempt of its own, as each would be routed here.
  while (const auto refusal = checkHandshake(describe(request), allowedHosts())) {
    if (!refuse(stream, request, *refusal)) return closeSocket(stream);
    if (!request.keep_alive()) {
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
      return;
    }
    request = {};
    beast::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) return closeSocket(stream);
  }
  // The page sent more before it had our answer: not a WebSocket client we can serve; nothing is answered.
  if (buffer.size() != 0) return closeSocket(stream);

  // The connection task hands the stream over for good, so it can be moved out.
  typename BeastConnection<Stream>::Socket socket(std::move(stream));
  socket.auto_fragment(false);
  const std::string key(request[http::field::sec_websocket_key]);
  socket.set_option(beast::websocket::stream_base::decorator(
      [accept = acceptKey(key)](beast::websocket::response_type& response) {
        response.set(http::field::sec_websocket_accept, accept);
      }));
  beast::error_code ec;
  socket.accept(approvedRequest(), ec);
  if (ec) return closeSocket(socket);
  channel().approveSendingCardData(
      std::make_unique<BeastConnection<Stream>>(std::move(socket), sendWatchdog(), SEND_TIME_LIMIT));
}

}  // namespace

void SetHandler(std::shared_ptr<api::Handler> item) { channel().SetHandler(std::move(item)); }

void SetAllowedHosts(std::string_view hosts) { allowedHosts() = splitAllowedHosts(hosts); }

void ConnectionHandler(webserver::PlainStream&& stream, webserver::Request&& request, beast::flat_buffer& buffer) {
  connectionHandler(stream, std::move(request), buffer);
}

void ConnectionHandler(webserver::TlsStream&& stream, webserver::Request&& request, beast::flat_buffer& buffer) {
  connectionHandler(stream, std::move(request), buffer);
}

void StartSendingDataIfNecessary() { channel().StartSendingDataIfNecessary(); }

}  // namespace extension::websocket
