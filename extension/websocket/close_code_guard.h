#pragma once

// Heavy: Asio and Beast. Include only from the push channel's page translation units.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace extension::websocket {

// The layer under a page's WebSocket stream, passing everything through but for one thing. The WebSocket
// stream answers a page's close frame by sending its code back, and takes some codes that a page may not
// send (1012, 1013, 5000 and up); for those the close frame that goes back carries 1002, protocol error,
// as it already does for the codes the stream refuses itself.
template <class Stream>
class CloseCodeGuard {
 public:
  using executor_type = typename Stream::executor_type;

  explicit CloseCodeGuard(Stream&& stream) : stream_(std::move(stream)) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  Stream& next_layer() noexcept { return stream_; }
  const Stream& next_layer() const noexcept { return stream_; }

  // The page's close frame carried `code`: the answer to it goes out with 1002 instead.
  void RefuseCode(std::uint16_t code) {
    refusedEcho_ = std::array<unsigned char, 4>{0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                                static_cast<unsigned char>(code & 0xFF)};
  }
  // True once a close frame was answered with 1002 for its code.
  bool Refused() const { return refused_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (refusedEcho_ && StartsWith(buffers, *refusedEcho_)) {
      // The echo of a refused code: a frame of the same length, so that what the stream counts as written
      // stays true. Once the stream has sent a close frame it sends nothing more.
      refusedEcho_.reset();
      refused_ = true;
      return stream_.async_write_some(boost::asio::buffer(PROTOCOL_ERROR), std::forward<Token>(token));
    }
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // A close frame with the code 1002 and no reason, as the server sends it (unmasked).
  static constexpr std::array<unsigned char, 4> PROTOCOL_ERROR{0x88, 0x02, 0x03, 0xEA};

  // The echo is written by itself, four bytes in one buffer. Nothing else the agent writes looks so: its
  // messages are JSON text, in which a byte 0x02 never stands unescaped.
  template <class Buffers>
  static bool StartsWith(const Buffers& buffers, const std::array<unsigned char, 4>& frame) {
    if (boost::asio::buffer_size(buffers) != frame.size()) return false;
    std::array<unsigned char, 4> head{};
    boost::asio::buffer_copy(boost::asio::buffer(head), buffers);
    return head == frame;
  }

  Stream stream_;
  std::optional<std::array<unsigned char, 4>> refusedEcho_;  // on the page's loop
  bool refused_ = false;                                     // on the page's loop
};

// The WebSocket stream closes its layer as it would the stream underneath.
template <class Stream, class Handler>
void async_teardown(boost::beast::role_type role, CloseCodeGuard<Stream>& guard, Handler&& handler) {
  using boost::beast::async_teardown;             // TLS
  using boost::beast::websocket::async_teardown;  // TCP
  async_teardown(role, guard.next_layer(), std::forward<Handler>(handler));
}

}  // namespace extension::websocket
