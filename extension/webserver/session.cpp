#include "extension/webserver/session.h"

#include <ctime>
#include <optional>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "extension/webserver/blocking.h"

namespace extension::webserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

// How much is read at once while waiting for a request to begin.
constexpr std::size_t READ_CHUNK = 4096;

template <class Stream>
constexpr bool IS_TLS = std::is_same_v<Stream, TlsStream>;

// "chunked" alone: the only transfer coding this server decodes. Anything else cannot be framed safely.
bool hasAcceptableTransferEncoding(const http::request_parser<http::string_body>& parser) {
  const auto& header = parser.get();
  const auto found = header.find(http::field::transfer_encoding);
  if (found == header.end()) return true;
  if (header.count(http::field::transfer_encoding) != 1) return false;
  const http::token_list codings(found->value());
  const auto first = codings.begin();
  return first != codings.end() && std::next(first) == codings.end() && beast::iequals(*first, "chunked");
}

// The status a request the parser refused deserves, or nothing when the client simply went away or ran out
// of time: then there is no one to answer.
std::optional<http::status> statusForReadError(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

// The value of the "Date" header every answer carries, e.g. "Tue, 15 Dec 2026 20:24:12 GMT".
std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, length);
}

// A protocol error is answered in plain words and the connection closed, as clients expect of HTTP.
Response protocolErrorAnswer(http::status status) {
  Response response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::connection, "close");
  response.body() = fmt::format("{} {}", static_cast<unsigned>(status), std::string_view(http::obsolete_reason(status)));
  return response;
}

template <class Stream>
class Session {
 public:
  Session(Stream stream, std::shared_ptr<const SessionContext> context)
      : stream_(std::move(stream)), context_(std::move(context)) {}

  void Attach(std::unique_ptr<ConnectionTable::Slot> slot) { slot_ = std::move(slot); }

  // `self` keeps the session alive for as long as the task runs.
  asio::awaitable<void> Run([[maybe_unused]] std::shared_ptr<Session> self) {
    try {
      if (co_await handshake()) co_await serveRequests();
    } catch (const std::exception&) {
      // One broken connection must never take the agent down; its socket closes with the session.
    }
  }

  // Asked by the connection table to make room. Runs on the connection's strand.
  void Close() {
    if (handedOver_) return;
    beast::error_code ignored;
    lowest().socket().close(ignored);
  }

 private:
  PlainStream& lowest() { return beast::get_lowest_layer(stream_); }
  const Deadlines& deadlines() const { return context_->limits.deadlines; }

  // The TLS handshake, within its deadline; true for plain HTTP. A failed handshake (a client that distrusts
  // the certificate, a port scan) just ends the connection.
  asio::awaitable<bool> handshake() {
    if constexpr (IS_TLS<Stream>) {
      beast::error_code ec;
      lowest().expires_after(deadlines().tlsHandshake);
      co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
      co_return !ec;
    }
    co_return true;
  }

  // Reads requests until the client closes, stops keeping the connection alive or misses a deadline.
  asio::awaitable<void> serveRequests() {
    beast::flat_buffer buffer;
    for (;;) {
      if (!co_await awaitRequest(buffer)) co_return;
      http::request_parser<http::string_body> parser;
      if (const auto ec = co_await readRequest(buffer, parser)) {
        if (const auto status = statusForReadError(ec)) {
          Response answer = protocolErrorAnswer(*status);
          co_await send(std::move(answer), false);
        }
        co_return;
      }
      Request request = parser.release();
      if (context_->upgrade && context_->upgrade->Accepts(request)) {
        handOver(std::move(request), std::move(buffer));
        co_return;
      }
      Response response = co_await answer(request);
      if (!co_await send(std::move(response), request.method() == http::verb::head)) co_return;
    }
  }

  // Parses the request that has begun in `buffer`, reading more within the request deadline only when the
  // bytes at hand do not hold all of it (the usual small request arrives whole with its first read).
  asio::awaitable<beast::error_code> readRequest(beast::flat_buffer& buffer,
                                                 http::request_parser<http::string_body>& parser) {
    parser.header_limit(static_cast<std::uint32_t>(context_->limits.maxHeaderBytes));
    parser.body_limit(context_->limits.maxBodyBytes);
    parser.eager(true);
    lowest().expires_after(deadlines().request);
    beast::error_code ec;
    for (;;) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec && ec != http::error::need_more) co_return ec;
      if (parser.is_header_done() && !hasAcceptableTransferEncoding(parser)) co_return http::error::bad_transfer_encoding;
      if (parser.is_done()) co_return beast::error_code{};
      const std::size_t read =
          co_await stream_.async_read_some(buffer.prepare(READ_CHUNK), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return ec == asio::error::eof ? beast::error_code(http::error::partial_message) : ec;
      buffer.commit(read);
    }
  }

  // The routes' answer: on the device pool when it may wait for a device, else right here.
  asio::awaitable<Response> answer(const Request& request) {
    const auto routes = context_->routes;
    if (!routes->MayBlock()) co_return routes->Answer(request);
    auto call = [&routes, &request] { return routes->Answer(request); };  // named: see RunOnDevicePool
    co_return co_await RunOnDevicePool(context_->devicePool, std::move(call));
  }

  // Waits, within the idle deadline, until the next request has begun: at least one byte of it is read.
  // Meanwhile the connection counts as idle and may be closed to make room for another.
  asio::awaitable<bool> awaitRequest(beast::flat_buffer& buffer) {
    if (buffer.size() > 0) co_return true;  // pipelined: it has begun already
    slot_->MarkIdle();
    lowest().expires_after(deadlines().keepAliveIdle);
    beast::error_code ec;
    const std::size_t read =
        co_await stream_.async_read_some(buffer.prepare(READ_CHUNK), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    buffer.commit(read);
    slot_->MarkBusy();
    co_return true;
  }

  // Writes an answer within its deadline (only the head for HEAD); false when the connection is done:
  // the write failed, or the answer closes it.
  asio::awaitable<bool> send(Response response, bool headOnly) {
    response.set(http::field::date, httpDate());
    response.prepare_payload();
    const bool keepAlive = response.keep_alive();
    http::response_serializer<http::string_body> serializer{response};
    beast::error_code ec;
    lowest().expires_after(deadlines().answer);
    if (headOnly) {
      co_await http::async_write_header(stream_, serializer, asio::redirect_error(use_awaitable, ec));
    } else {
      co_await http::async_write(stream_, serializer, asio::redirect_error(use_awaitable, ec));
    }
    if (ec) co_return false;
    if (!keepAlive) co_await shutdown();
    co_return keepAlive;
  }

  asio::awaitable<void> shutdown() {
    beast::error_code ignored;
    if constexpr (IS_TLS<Stream>) {
      co_await stream_.async_shutdown(asio::redirect_error(use_awaitable, ignored));
    } else {
      lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
  }

  void handOver(Request request, beast::flat_buffer buffer) {
    lowest().expires_never();  // the new owner sets deadlines of its own
    slot_->MarkBusy();
    handedOver_ = true;
    context_->upgrade->TakeOver(
        TakenConnection<Stream>{std::move(stream_), std::move(request), std::move(buffer), std::move(slot_)});
  }

  Stream stream_;
  std::shared_ptr<const SessionContext> context_;
  std::unique_ptr<ConnectionTable::Slot> slot_;
  bool handedOver_ = false;  // the stream has been moved out
};

template <class Stream>
void start(Stream stream, std::shared_ptr<const SessionContext> context) {
  const auto executor = stream.get_executor();
  auto session = std::make_shared<Session<Stream>>(std::move(stream), context);
  // The table may ask from any thread; the close itself runs on the connection's strand.
  auto close = [executor, weak = std::weak_ptr(session)] {
    asio::post(executor, [weak] {
      if (const auto live = weak.lock()) live->Close();
    });
  };
  auto slot = ConnectionTable::Admit(context->table, std::move(close));
  if (!slot) return;  // no room and nothing idle to give up: the socket closes with the session
  session->Attach(std::move(slot));
  asio::co_spawn(executor, session->Run(session), asio::detached);
}

}  // namespace

void StartSession(asio::ip::tcp::socket socket, std::shared_ptr<const SessionContext> context) {
  if (const auto tls = context->tls) {
    start(TlsStream(std::move(socket), *tls), std::move(context));
  } else {
    start(PlainStream(std::move(socket)), std::move(context));
  }
}

}  // namespace extension::webserver
