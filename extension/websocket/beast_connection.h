#pragma once

// Beast-specific: include only from the web front's own translation units (and their tests).
#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

#include "extension/websocket/connection.h"
#include "extension/websocket/watchdog.h"

namespace extension::websocket {

// A page's WebSocket after the handshake, over a plain or TLS stream. Sends are held to a time limit, so a
// page that stops reading cannot stall the broadcast pass (and with it every registration) for longer.
template <class Stream>
class BeastConnection final : public Connection {
 public:
  // No permessage-deflate: the channel never offers an extension.
  using Socket = boost::beast::websocket::stream<Stream, false>;

  BeastConnection(Socket&& socket, Watchdog& watchdog, std::chrono::steady_clock::duration sendLimit)
      : socket_(std::move(socket)), watchdog_(watchdog), sendLimit_(sendLimit) {}
  BeastConnection(const BeastConnection&) = delete;
  BeastConnection& operator=(const BeastConnection&) = delete;

  api::Result<std::string> Read() override {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    socket_.read(buffer, ec);
    if (ec) return api::Fail(ec.message());
    return boost::beast::buffers_to_string(buffer.data());
  }

  api::Status Send(std::string_view message) override {
    const int fd = boost::beast::get_lowest_layer(socket_).socket().native_handle();
    boost::beast::error_code ec;
    bool expired = false;
    {
      // Shutting the socket down is the one way to make a blocked synchronous write return.
      Deadline deadline(watchdog_, sendLimit_, [fd] { ::shutdown(fd, SHUT_RDWR); });
      socket_.text(true);
      socket_.write(boost::asio::buffer(message.data(), message.size()), ec);
      expired = deadline.Expired();
    }
    // Even a write that finished just as the limit ran out has lost its socket.
    if (expired) return api::Fail("send timed out");
    if (ec) return api::Fail(ec.message());
    return {};
  }

  void Close() override {
    boost::beast::error_code ignored;  // closing what the peer already dropped is not worth a log line
    boost::beast::get_lowest_layer(socket_).socket().close(ignored);
  }

 private:
  Socket socket_;
  Watchdog& watchdog_;
  std::chrono::steady_clock::duration sendLimit_;
};

}  // namespace extension::websocket
