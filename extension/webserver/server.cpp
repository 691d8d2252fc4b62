#include "extension/webserver/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "extension/text/system_error.h"
#include "extension/webserver/stream.h"
#include "extension/webserver/webserver.h"
#include "extension/websocket/handler.h"

namespace extension::webserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

template <class Stream>
void send(Stream& stream, Response& response, bool headOnly, beast::error_code& ec) {
  response.set(http::field::date, HttpDate());
  response.prepare_payload();
  http::response_serializer<http::string_body> serializer{response};
  if (headOnly) {
    http::write_header(stream, serializer, ec);
  } else {
    http::write(stream, serializer, ec);
  }
}

// A request the parser rejects gets a plain 400 and the connection is closed, as clients expect of HTTP.
template <class Stream>
void answerBadRequest(Stream& stream) {
  Response response{http::status::bad_request, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::connection, "close");
  response.body() = "400 Bad Request";
  beast::error_code ec;
  send(stream, response, false, ec);
}

// What became of a connection's stream once its requests were served.
enum class Outcome { SERVED, HANDED_OVER };

// Reads requests until the client closes or stops keeping the connection alive. In push mode the stream is
// handed over to the WebSocket channel with the first request, and belongs to it from then on.
template <class Stream>
Outcome serveRequests(Stream& stream, bool useWs) {
  beast::flat_buffer buffer;
  for (;;) {
    Request request;
    beast::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) {
      // A client that simply goes away is normal; only a malformed request deserves an answer.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        answerBadRequest(stream);
      }
      return Outcome::SERVED;
    }
    if (useWs) {
      websocket::ConnectionHandler(std::move(stream), std::move(request), buffer);
      return Outcome::HANDED_OVER;
    }
    Response response = Route(request);
    send(stream, response, request.method() == http::verb::head, ec);
    if (ec || !response.keep_alive()) return Outcome::SERVED;
  }
}

void servePlain(tcp::socket socket, bool useWs) {
  PlainStream stream(std::move(socket));
  if (serveRequests(stream, useWs) == Outcome::HANDED_OVER) return;
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

void serveTls(tcp::socket socket, ssl::context& context, bool useWs) {
  TlsStream stream(std::move(socket), context);
  beast::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  // A failed TLS handshake (a client that distrusts the certificate, a port scan) just ends the connection.
  if (ec) return;
  if (serveRequests(stream, useWs) == Outcome::HANDED_OVER) return;
  stream.shutdown(ec);
}

// Opens the file as the TLS library would, to report a missing or unreadable file in plain words.
std::optional<api::Error> checkReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return api::Error{fmt::format("open {}: {}", path, text::SystemErrorText(errno))};
  ::close(fd);
  return std::nullopt;
}

api::Result<std::unique_ptr<ssl::context>> makeTlsContext(const model::config::ServerConfig& config) {
  for (const std::string& path : {config.CertFilePath, config.KeyFilePath}) {
    if (auto error = checkReadable(path)) return std::unexpected(*error);
  }
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  context->use_certificate_chain_file(config.CertFilePath, ec);
  if (ec) return api::Fail(fmt::format("tls: certificate {}: {}", config.CertFilePath, ec.message()));
  context->use_private_key_file(config.KeyFilePath, ssl::context::pem, ec);
  if (ec) return api::Fail(fmt::format("tls: private key {}: {}", config.KeyFilePath, ec.message()));
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return api::Fail("tls: private key does not match public key");
  }
  return context;
}

// Binds ":port": every IPv6 and IPv4 address on one socket, or IPv4 alone where there is no IPv6.
api::Status listen(tcp::acceptor& acceptor, int port) {
  const std::string address = fmt::format(":{}", port);
  if (port < 0 || port > 65535) return api::Fail(fmt::format("listen tcp: address {}: invalid port", port));
  beast::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
  } else {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return api::Fail(fmt::format("listen tcp {}: socket: {}", address, ec.message()));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return api::Fail(fmt::format("listen tcp {}: bind: {}", address, ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return api::Fail(fmt::format("listen tcp {}: listen: {}", address, ec.message()));
  return {};
}

}  // namespace

api::Error Serve(const model::config::ServerConfig& config) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  if (auto listening = listen(acceptor, config.Port); !listening) return listening.error();

  std::shared_ptr<ssl::context> tls;
  if (config.UseSSL) {
    auto context = makeTlsContext(config);
    if (!context) return context.error();
    tls = std::move(*context);
  }

  const bool useWs = config.UseWs;
  for (;;) {
    tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) {
      // Running out of descriptors or a connection reset before accept is passing; try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::thread([socket = std::move(socket), tls, useWs]() mutable {
      try {
        if (tls) {
          serveTls(std::move(socket), *tls, useWs);
        } else {
          servePlain(std::move(socket), useWs);
        }
      } catch (const std::exception&) {
        // One broken connection must never take the agent down; its socket is closed on unwinding.
      }
    }).detach();
  }
}

}  // namespace extension::webserver
