#pragma once

// A connection's session over one stream type, as a template: session.cpp makes it for plain connections and
// session_tls.cpp for TLS ones, so that the two (each a long build) compile side by side. Heavy: Asio, Beast.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable header needs std::exchange

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>

#include "extension/webserver/blocking.h"
#include "extension/webserver/session.h"
#include "extension/webserver/socket_errors.h"

namespace extension::webserver::http_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Parser = http::request_parser<http::string_body>;

// A connection's tasks: coroutines on its loop, typed with it so that no completion goes through
// type erasure.
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> ON_LOOP;

// How much is read at once while a request arrives.
constexpr std::size_t READ_CHUNK = 4096;

// After its last answer a connection reads and drops what the client still sends, for this long or this
// much at most, before it closes: see CloseGracefully.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::size_t LINGER_BYTES = 64 * 1024;

template <class Stream>
constexpr bool IS_TLS = std::is_same_v<Stream, TlsStream>;

// "chunked" alone: the only transfer coding this server decodes. Anything else cannot be framed safely.
bool HasAcceptableTransferEncoding(const Parser& parser);

// The status a request the parser refused deserves, or nothing when the client simply went away or ran out
// of time: then there is no one to answer.
std::optional<http::status> StatusForReadError(const beast::error_code& ec);

// The answer as it goes on the wire, into `out` (whose room is reused from answer to answer): the status
// line, the fields in their order, and the body unless only the head is wanted.
void Serialize(const Response& response, bool headOnly, std::string& out);

// A protocol error is answered in plain words and the connection closed, as clients expect of HTTP.
Response ProtocolErrorAnswer(http::status status);

template <class Stream>
class Session {
 public:
  Session(Stream stream, std::shared_ptr<const SessionContext> context)
      : stream_(std::move(stream)), context_(std::move(context)) {}

  void Attach(std::unique_ptr<ConnectionTable::Slot> slot) { slot_ = std::move(slot); }

  // `self` keeps the session alive for as long as the task runs.
  Task<void> Run([[maybe_unused]] std::shared_ptr<Session> self) {
    try {
      if (co_await Handshake()) co_await ServeRequests();
    } catch (const std::exception&) {
      // One broken connection must never take the agent down; its socket closes with the session.
    }
  }

  // Asked by the connection table, to make room or because a deadline passed: the pending read or write
  // ends with an error, and with it the task. Runs on the connection's loop.
  void Close() {
    if (handedOver_) return;
    std::lock_guard lock(socketMutex_);  // a pool thread may be sending an answer early
    beast::error_code ignored;
    LowestLayer().close(ignored);
  }

 private:
  PlainStream& LowestLayer() {
    if constexpr (IS_TLS<Stream>) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }
  const Deadlines& ConnectionDeadlines() const { return context_->limits.deadlines; }

  // A failed handshake, read or write ends the connection, and its socket closes with the session. The
  // ordinary ends (IsExpectedEnd: the client went away, a stop or a deadline closed the socket, a browser left
  // TLS without close_notify) are dropped without a word, as they happen every day. So is every other (a
  // client that distrusts the certificate and alerts, a TLS record that does not decrypt): the connection is
  // the client's, which sees it end, and one client's broken connection is nothing the clinic's IT can act on.
  static void Fail(const beast::error_code& ec, [[maybe_unused]] std::string_view what) {
    if (IsExpectedEnd(ec)) return;
    // Unexpected, and silent all the same: see above. `what` names the step that failed for whoever debugs.
  }

  // The TLS handshake, within its deadline; true for plain HTTP. A failed handshake (a client that distrusts
  // the certificate, a port scan) just ends the connection.
  Task<bool> Handshake() {
    if constexpr (IS_TLS<Stream>) {
      beast::error_code ec;
      slot_->MarkReceiving(ConnectionDeadlines().tlsHandshake);
      co_await stream_.async_handshake(asio::redirect_error(ON_LOOP, ec));
      if (ec) Fail(ec, "handshake");
      co_return !ec;
    }
    co_return true;
  }

  // Reads requests until the client closes, stops keeping the connection alive or misses a deadline. The
  // common steps are awaited here directly rather than in coroutines of their own: a nested coroutine
  // frame costs an allocation per request.
  Task<void> ServeRequests() {
    beast::error_code ec;
    for (;;) {
      if (buffer_.size() == 0) {  // else the next request has begun already: pipelined
        // Idle until the next request begins; meanwhile the connection may be closed to make room.
        slot_->MarkIdle(ConnectionDeadlines().keepAliveIdle);
        buffer_.commit(co_await ReadSome(ec));
        if (ec) co_return Fail(ec, "read");
      }
      std::optional<Parser> parser(std::in_place);
      if (ec = BeginRequest(*parser); ec == http::error::need_more) ec = co_await ReadRestOfRequest(*parser);
      if (ec) {
        if (const auto status = StatusForReadError(ec)) co_await SendProtocolError(*status);
        co_return;
      }
      Request request = parser->release();
      parser.reset();
      slot_->MarkBusy(ConnectionDeadlines().answer);  // the server's work now: never closed to make room
      if (context_->upgrade && context_->upgrade->Accepts(request)) {
        HandOver(std::move(request));
        co_return;
      }
      Response response;
      const bool headOnly = request.method() == http::verb::head;
      std::size_t sentEarly = 0;
      if (const AnswerThread where = context_->routes->AnswerOn(request); where == AnswerThread::LOOP) {
        response = context_->routes->Answer(request);
        Serialize(response, headOnly, out_);
      } else {
        auto& pool = where == AnswerThread::STATUS ? context_->statusPool : context_->devicePool;
        std::tie(response, sentEarly) = co_await AnswerOnPool(pool, request, headOnly);
      }
      if (sentEarly < out_.size()) co_await WriteRest(sentEarly, ec);
      if (ec) co_return Fail(ec, "write");
      if (!response.keep_alive()) co_return co_await CloseGracefully();
    }
  }

  // Reads what has arrived into the free room of the buffer, giving how much; the caller commits it. Not a
  // coroutine: the caller awaits the read itself.
  auto ReadSome(beast::error_code& ec) {
    return stream_.async_read_some(buffer_.prepare(READ_CHUNK), asio::redirect_error(ON_LOOP, ec));
  }

  // Starts the request deadline and parses what the buffer holds of the request: `need_more` when that is
  // not all of it (the usual small request arrives whole with its first read).
  beast::error_code BeginRequest(Parser& parser) {
    parser.header_limit(static_cast<std::uint32_t>(context_->limits.maxHeaderBytes));
    parser.body_limit(context_->limits.maxBodyBytes);
    parser.eager(true);
    slot_->MarkReceiving(ConnectionDeadlines().request);
    return ParseBuffered(parser);
  }

  beast::error_code ParseBuffered(Parser& parser) {
    beast::error_code ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec && ec != http::error::need_more) return ec;
    if (parser.is_header_done() && !HasAcceptableTransferEncoding(parser)) return http::error::bad_transfer_encoding;
    return parser.is_done() ? beast::error_code{} : http::error::need_more;
  }

  // Reads the rest of a request that did not arrive whole, within the request deadline.
  Task<beast::error_code> ReadRestOfRequest(Parser& parser) {
    for (;;) {
      beast::error_code ec;
      buffer_.commit(co_await ReadSome(ec));
      if (ec) co_return http::error::partial_message;
      if (ec = ParseBuffered(parser); ec != http::error::need_more) co_return ec;
    }
  }

  // The routes' answer from `pool`, for routes that may block, serialized into out_, and how much of it the
  // pool's thread sent at once. Sending from there spares the answer a wake-up of the connection's thread,
  // a sizeable share of a card read's time; the connection's thread is not using the socket meanwhile, and
  // a close from the connection table waits for the send (socketMutex_).
  Task<std::pair<Response, std::size_t>> AnswerOnPool(boost::asio::thread_pool& pool, const Request& request,
                                                      bool headOnly) {
    auto call = [this, &request, headOnly] {  // named: see RunOnDevicePool
      Response response = context_->routes->Answer(request);
      Serialize(response, headOnly, out_);
      return std::pair(std::move(response), SendAtOnce());
    };
    co_return co_await RunOnDevicePool<Executor>(pool, std::move(call));
  }

  // Sends what the socket takes of out_ without waiting; TLS answers wait for the connection's thread.
  std::size_t SendAtOnce() {
    if constexpr (IS_TLS<Stream>) {
      return 0;
    } else {
      std::lock_guard lock(socketMutex_);
      if (!stream_.is_open()) return 0;
      beast::error_code ec;
      stream_.non_blocking(true, ec);  // for this synchronous send only: Asio's own sends never block
      const std::size_t sent = ec ? 0 : stream_.write_some(asio::buffer(out_), ec);
      return ec ? 0 : sent;
    }
  }

  // Writes out_ from `offset` within the answer deadline. Not a coroutine: the caller awaits the write itself.
  auto WriteRest(std::size_t offset, beast::error_code& ec) {
    slot_->MarkBusy(ConnectionDeadlines().answer);
    return asio::async_write(stream_, asio::buffer(out_) + offset, asio::redirect_error(ON_LOOP, ec));
  }

  // Writes an answer within its deadline (only the head for HEAD). Not a coroutine: the caller awaits the
  // write itself.
  auto WriteAnswer(const Response& response, bool headOnly, beast::error_code& ec) {
    Serialize(response, headOnly, out_);
    return WriteRest(0, ec);
  }

  // A request the parser refused, answered in plain words; the connection closes after it.
  Task<void> SendProtocolError(http::status status) {
    beast::error_code ec;
    const Response answer = ProtocolErrorAnswer(status);  // named: see RunOnDevicePool
    co_await WriteAnswer(answer, false, ec);
    if (ec) co_return Fail(ec, "write");
    co_await CloseGracefully();
  }

  // Ends the connection after its last answer so that the answers reach the client: the end of the stream
  // is sent (TLS's close_notify, then TCP's), and what the client still sends is read and dropped for a
  // moment (LINGER_TIME, LINGER_BYTES) before the socket closes. A socket closed with unread bytes resets the
  // connection, and the reset makes the client's system discard the answers it had not yet handed to the
  // client: a pipelining client would lose the answers before a malformed request.
  Task<void> CloseGracefully() {
    slot_->MarkIdle(LINGER_TIME);  // waits for nothing the server needs: may be closed to make room
    beast::error_code ec;
    if constexpr (IS_TLS<Stream>) co_await stream_.async_shutdown(asio::redirect_error(ON_LOOP, ec));
    LowestLayer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    for (std::size_t drained = 0; !ec && drained < LINGER_BYTES;) {
      drained += co_await LowestLayer().async_read_some(buffer_.prepare(READ_CHUNK), asio::redirect_error(ON_LOOP, ec));
    }
  }

  void HandOver(Request request) {
    slot_->MarkTakenOver();  // the new owner keeps time itself
    handedOver_ = true;
    context_->upgrade->TakeOver(
        TakenConnection<Stream>{std::move(stream_), std::move(request), std::move(buffer_), std::move(slot_)});
  }

  Stream stream_;
  std::shared_ptr<const SessionContext> context_;
  std::unique_ptr<ConnectionTable::Slot> slot_;
  beast::flat_buffer buffer_;  // bytes read and not yet parsed: the next request may have begun in them
  std::string out_;            // the answer being written; its room is kept for the next
  bool handedOver_ = false;    // the stream has been moved out
  std::mutex socketMutex_;     // held by a pool thread's early send and by Close, which may meet
};

template <class Stream>
void Start(Stream stream, std::shared_ptr<const SessionContext> context) {
  const auto executor = stream.get_executor();
  auto session = std::make_shared<Session<Stream>>(std::move(stream), context);
  // The table may ask from any thread; the close itself runs on the connection's loop.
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

// The TLS session, made in session_tls.cpp.
void StartTls(TlsStream stream, std::shared_ptr<const SessionContext> context);

}  // namespace extension::webserver::http_session
