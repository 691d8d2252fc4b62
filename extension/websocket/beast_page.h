#pragma once

// A page's connection over one stream type, as a template: page.cpp makes it for plain connections and
// page_tls.cpp for TLS ones, so that the two (each a long build) compile side by side. Heavy: Asio, Beast.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "extension/logger/logger.h"
#include "extension/text/quote.h"
#include "extension/webserver/blocking.h"
#include "extension/webserver/clock_timer.h"
#include "extension/webserver/socket_errors.h"
#include "extension/websocket/close_code_guard.h"
#include "extension/websocket/close_codes.h"
#include "extension/websocket/message.h"
#include "extension/websocket/page.h"
#include "extension/websocket/page_watches.h"
#include "extension/websocket/stray_messages.h"
#include "extension/websocket/ticker.h"

namespace extension::websocket::beast_page {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using webserver::TakenConnection;

// RFC 6455: base64 of the SHA-1 of the page's key and the protocol's fixed GUID.
std::string AcceptKey(std::string_view key);

// What Beast's accept is given once our own checks have passed. Beast's accept of a parsed request (the
// page's own) would check it again by stricter rules of its own (HTTP/1.1 only, a Host header, a key of at
// most 24 bytes, the version exactly "13") and answer a page our checks let through with a refusal; so it
// sees a request that passes them all, and the accept key is set from the page's real key by the decorator.
http::request<http::empty_body> ApprovedRequest();

void LogSendError(webserver::RefusalLog& log, const api::Error& error);

template <class Stream>
class BeastPage final : public Page, public WatchedPage, public std::enable_shared_from_this<BeastPage<Stream>> {
 public:
  // No permessage-deflate: the channel never offers an extension.
  using Socket = beast::websocket::stream<CloseCodeGuard<Stream>, false>;

  BeastPage(TakenConnection<Stream> connection, std::shared_ptr<ChannelState> state)
      : socket_(std::move(connection.stream)),
        request_(std::move(connection.request)),
        pending_(std::move(connection.buffer)),
        slot_(std::move(connection.slot)),
        state_(std::move(state)),
        tick_(socket_.get_executor(), *state_->timings.clock),
        watches_(socket_.get_executor(), state_->timings, *this) {}

  void Start() { asio::co_spawn(socket_.get_executor(), Run(this->shared_from_this()), asio::detached); }

  bool Offer(std::shared_ptr<const std::string> message) override {
    std::lock_guard lock(queueMutex_);
    if (queue_.size() >= state_->timings.maxQueuedMessages) return false;
    queue_.push_back(std::move(message));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(socket_.get_executor(), WriteQueued(this->shared_from_this()), asio::detached);
    }
    return true;
  }

  void Close() override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }

 private:
  // The page's life up to its registration. `self` keeps the page alive while the task runs.
  asio::awaitable<void> Run(std::shared_ptr<BeastPage> self) {
    try {
      if (!co_await Accept()) co_return CloseNow();
      if (!co_await AwaitAnnouncement()) co_return CloseNow();
      // From here on reads only watch for the page leaving; what it sends is not looked at.
      asio::co_spawn(socket_.get_executor(), ReadUntilGone(self), asio::detached);
      if (!co_await AwaitReaders()) co_return;
      state_->fanout.Add(self, events_, std::move(readersSent_));
      if (events_ >= model::EVENTS_CHANGES && state_->pageJoined) state_->pageJoined();
    } catch (const std::exception&) {
      CloseNow();  // one broken page must never take the agent down
    }
  }

  // Switches the connection to WebSocket within the handshake deadline.
  asio::awaitable<bool> Accept() {
    // The page sent more before it had our answer: not a WebSocket client we can serve; nothing is answered.
    if (pending_.size() != 0) co_return false;
    SetUpStream();
    watches_.Start(this->weak_from_this());
    const auto approved = ApprovedRequest();
    beast::error_code ec;
    co_await socket_.async_accept(approved, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      Fail(ec, "accept");
      co_return false;
    }
    watches_.Opened();
    co_return true;
  }

  // The stream's limits, its control frames reported to the watches, and the answer's accept key.
  void SetUpStream() {
    socket_.auto_fragment(false);
    socket_.read_message_max(state_->timings.maxMessageBytes);
    // The stream's own timers run on real time: the handshake and silence deadlines are the watches', on the
    // channel's clock.
    beast::websocket::stream_base::timeout noTimeouts{};
    noTimeouts.handshake_timeout = beast::websocket::stream_base::none();
    noTimeouts.idle_timeout = beast::websocket::stream_base::none();
    noTimeouts.keep_alive_pings = false;
    socket_.set_option(noTimeouts);
    socket_.control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
      watches_.Heard();
      if (kind == beast::websocket::frame_type::close) CheckCloseCode();
    });
    const std::string key(request_[http::field::sec_websocket_key]);
    socket_.set_option(
        beast::websocket::stream_base::decorator([accept = AcceptKey(key)](beast::websocket::response_type& response) {
          response.set(http::field::sec_websocket_accept, accept);
        }));
    request_ = {};
  }

  // Reads messages until the "readers" announcement; a read or decoding error is logged and ends the page,
  // and so do too many other messages.
  asio::awaitable<bool> AwaitAnnouncement() {
    model::InputMessage message;  // one record for all messages: a message without a type keeps the last one
    StrayMessages strays;
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      watches_.ReadStarts();
      co_await socket_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
      if (ec && watches_.TimedOut()) ec = beast::error::timeout;  // the stream's own words for a page let go as silent
      // Said as the stream says it of the codes it refuses itself.
      if (ec && socket_.next_layer().Refused()) ec = beast::websocket::error::bad_close_code;
      api::Status decoded = ec ? api::Status(api::Fail(ec.message()))
                               : DecodeInputMessage(beast::buffers_to_string(buffer.data()), message);
      if (!decoded) {
        state_->outside->Print("Websocket message read error: " + text::Quote(decoded.error().text));
        co_return false;
      }
      if (message.type == "readers") {
        events_ = message.events;
        co_return true;
      }
      if (const auto line = strays.Note(message, state_->timings.clock->Now())) state_->outside->Print(*line);
      if (strays.TooMany()) {
        state_->outside->Print(strays.ClosingLine());
        co_return false;
      }
    }
  }

  // Looks at the readers on every tick (the first one period after the announcement) until there is at
  // least one, then sends the "readers" message. False when the page left or the send failed.
  asio::awaitable<bool> AwaitReaders() {
    api::Clock& clock = *state_->timings.clock;
    Ticker ticker(clock.Now(), state_->timings.period);
    for (;;) {
      if (closed_) co_return false;
      co_await tick_.WaitUntil(ticker.Next(clock.Now()));
      if (closed_) co_return false;  // the wait is cancelled only by closing
      // Named, not temporaries: temporaries inside a co_await expression are destroyed twice by this
      // compiler (GCC 12).
      auto askDevice = [&handler = state_->handler] { return handler.GetReaders(); };
      auto readers = co_await webserver::RunOnDevicePool(state_->devicePool, std::move(askDevice));
      if (closed_) co_return false;
      if (!readers || readers->empty()) continue;  // not logged: a page may wait long for its first reader
      const std::string message = EncodeMessage(model::CardReaders{"readers", *readers});
      const auto sent = co_await Write(message);
      if (sent) {
        readersSent_ = std::move(*readers);
        co_return true;
      }
      FailSend(sent.error());
      co_return false;
    }
  }

  asio::awaitable<void> ReadUntilGone([[maybe_unused]] std::shared_ptr<BeastPage> self) {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      watches_.ReadStarts();
      co_await socket_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        Fail(ec, "read");
        co_return CloseNow();
      }
    }
  }

  // Sends what the broadcast queued, one message at a time, until the queue is empty.
  asio::awaitable<void> WriteQueued([[maybe_unused]] std::shared_ptr<BeastPage> self) {
    for (;;) {
      std::shared_ptr<const std::string> message;
      {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty() || closed_) {
          writing_ = false;
          co_return;
        }
        message = std::move(queue_.front());
        queue_.pop_front();
      }
      const auto sent = co_await Write(*message);
      if (!sent) FailSend(sent.error());
    }
  }

  // Sends one text message within the send deadline; past it the connection is closed, which ends the
  // write with an error.
  asio::awaitable<api::Status> Write(const std::string& message) {
    watches_.SendStarts();
    beast::error_code ec;
    socket_.text(true);
    co_await socket_.async_write(asio::buffer(message), asio::redirect_error(use_awaitable, ec));
    watches_.SendEnds();
    if (watches_.SendExpired()) co_return api::Fail("send timed out");
    if (ec) co_return api::Fail(ec.message());
    co_return api::Status{};
  }

  // A close frame came, about to be answered: a code the page may not send is answered with 1002.
  void CheckCloseCode() {
    const auto code = socket_.reason().code;
    if (code != beast::websocket::close_code::none && !IsAllowedCloseCode(code)) socket_.next_layer().RefuseCode(code);
  }

  // What the watches do to the page.
  void Ping(std::function<void()> written) override {
    socket_.async_ping(
        {}, [self = this->shared_from_this(), written = std::move(written)](const beast::error_code&) { written(); });
  }
  bool IsOpen() override { return socket_.is_open(); }
  void Drop() override { CloseNow(); }

  // A failed switch to WebSocket, or a read after the announcement, ends the page. Dropped without a word: the
  // sockets' ordinary ends (webserver::IsExpectedEnd: the page's browser went away, a stop, a deadline or the
  // silence bound closed the socket) and the page closing the WebSocket itself (`closed`), which is how a page
  // leaves when it is done. Any other is dropped too: the page sees its connection end and opens another.
  // The announcement's read errors and the sends' are what pages do wrong, and are logged where they happen.
  static void Fail(const beast::error_code& ec, [[maybe_unused]] std::string_view what) {
    if (webserver::IsExpectedEnd(ec) || ec == beast::websocket::error::closed) return;
    // Unexpected, and silent all the same: see above. `what` names the step that failed for whoever debugs.
  }

  // A send that failed ends the page, with a log line unless the page had already left by itself.
  void FailSend(const api::Error& error) {
    if (watches_.SendExpired() || !closed_) LogSendError(*state_->outside, error);
    CloseNow();
  }

  // Closes the network connection at once, without a close frame, and leaves the fan-out. On the page's loop.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).close(ignored);
    tick_.Cancel();
    watches_.Stop();
    state_->fanout.Remove(*this);
  }

  Socket socket_;
  webserver::Request request_;                              // the opening request, until the handshake is answered
  beast::flat_buffer pending_;                              // bytes the page sent after its opening request
  std::unique_ptr<webserver::ConnectionTable::Slot> slot_;  // counts the page among the server's connections
  std::shared_ptr<ChannelState> state_;
  webserver::ClockTimer tick_;              // the wait for readers
  PageWatches watches_;                     // on the page's loop: the handshake, silence and send deadlines
  bool closed_ = false;                     // on the page's loop
  int events_ = 0;                          // what the announcement asked for (model::InputMessage)
  std::vector<model::Reader> readersSent_;  // the reader list sent on the way in, until registration

  std::mutex queueMutex_;  // guards queue_ and writing_: the broadcast offers from its own task
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;  // a writer task runs (or is about to) and will take what is queued
};

template <class Stream>
void Start(TakenConnection<Stream> connection, std::shared_ptr<ChannelState> state) {
  std::make_shared<BeastPage<Stream>>(std::move(connection), std::move(state))->Start();
}

}  // namespace extension::websocket::beast_page
