#pragma once

// Heavy: Asio, Beast and OpenSSL. Include only from the web front's own translation units (through stream.h).
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <utility>  // before Asio: its awaitable header needs std::exchange

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace extension::webserver {

// A connection's socket once the server speaks TLS on it: OpenSSL reads and writes the socket itself, and the
// socket's readiness is awaited on the connection's loop whenever OpenSSL needs more bytes or more room.
//
// Rather than Asio's TLS stream, because of what a connection costs while it waits: Asio's stream keeps two
// buffers of a whole record (17 KiB each, filled with zeros when it is made) and OpenSSL a pipe of two more
// between them, some 70 KiB of resident memory for every connection for as long as it lives, so that a few
// thousand connections stuck in their handshake or request held hundreds of megabytes. Here the only buffers
// are OpenSSL's own, given back between records (SSL_MODE_RELEASE_BUFFERS on the context).
class TlsSocket {
 public:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
  using executor_type = Socket::executor_type;  // NOLINT(readability-identifier-naming): Asio's own names
  using next_layer_type = Socket;               // NOLINT(readability-identifier-naming)
  using lowest_layer_type = Socket;             // NOLINT(readability-identifier-naming)

  // A server's side of a TLS connection on `socket`, with the certificate and settings of `context`.
  TlsSocket(Socket socket, SSL_CTX* context) : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // OpenSSL's reads and writes must never block the loop
    if (ssl_) {
      SSL_set_fd(ssl_.get(), static_cast<int>(socket_.native_handle()));
      SSL_set_accept_state(ssl_.get());
    }
  }

  executor_type get_executor() { return socket_.get_executor(); }  // NOLINT(readability-identifier-naming)
  Socket& next_layer() { return socket_; }                         // NOLINT(readability-identifier-naming)
  Socket& lowest_layer() { return socket_; }                       // NOLINT(readability-identifier-naming)

  // The handshake, as the server.
  template <class Token>
  auto async_handshake(Token&& token) {  // NOLINT(readability-identifier-naming)
    return Perform([](SSL* ssl, std::size_t&) { return SSL_do_handshake(ssl); }, std::forward<Token>(token));
  }

  // Reads what one record holds, at most the size of the first non-empty buffer.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {  // NOLINT(readability-identifier-naming)
    const boost::asio::mutable_buffer into = FirstOf(buffers);
    return Perform(
        [into](SSL* ssl, std::size_t& done) {
          return into.size() == 0 ? 1 : SSL_read_ex(ssl, into.data(), into.size(), &done);
        },
        std::forward<Token>(token));
  }

  // Writes as much as fits in a record: the buffers gathered, so that a message's head and body go in one.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {  // NOLINT(readability-identifier-naming)
    return Perform(
        [buffers](SSL* ssl, std::size_t& done) {
          thread_local std::array<char, RECORD> gathered;
          const std::size_t size = boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers);
          return size == 0 ? 1 : SSL_write_ex(ssl, gathered.data(), size, &done);
        },
        std::forward<Token>(token));
  }

  // Sends the end of the TLS stream (close_notify) if the socket takes it at once.
  void SendCloseNotify() {
    if (ssl_ && socket_.is_open()) SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

  // Sends the end of the TLS stream (close_notify) and waits for nothing back: the client may simply close.
  template <class Token>
  auto async_shutdown(Token&& token) {  // NOLINT(readability-identifier-naming)
    return Perform([](SSL* ssl, std::size_t&) { return SSL_shutdown(ssl) >= 0 ? 1 : -1; }, std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t RECORD = 16 * 1024;  // the most a TLS record carries

  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  template <class Buffers>
  static boost::asio::mutable_buffer FirstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer buffer(*it); buffer.size() != 0) return buffer;
    }
    return {};
  }

  // What a failed call of OpenSSL's (one that is not waiting for the socket) means, in the words of Asio's
  // errors, as the session and the WebSocket stream expect them.
  boost::system::error_code ErrorOf(int result) {
    switch (SSL_get_error(ssl_.get(), result)) {
      case SSL_ERROR_ZERO_RETURN: return boost::asio::error::eof;  // the client ended the TLS stream
      case SSL_ERROR_SYSCALL:
        if (errno != 0) return {errno, boost::system::system_category()};
        return boost::asio::ssl::error::stream_truncated;
      case SSL_ERROR_SSL: {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        // A client that closed without the end of the TLS stream, as Asio's TLS stream says it.
        const bool truncated = ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        if (truncated) return boost::asio::ssl::error::stream_truncated;
        return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
      }
      default: return boost::asio::error::fault;
    }
  }

  // Runs `step` (an OpenSSL call on the connection, giving 1 and how much it did, or OpenSSL's failure) until
  // it succeeds or fails, waiting for the socket to be readable or writable as OpenSSL asks in between. The
  // handler is never called from within this function: a step done at once completes through the loop.
  template <class Step, class Token>
  auto Perform(Step step, Token&& token) {
    enum class State { FIRST, WAITED, DONE };
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, step, state = State::FIRST, result = boost::system::error_code{}, done = std::size_t{0}](
            auto& self, boost::system::error_code waited = {}) mutable {
          if (state == State::DONE) return self.complete(result, done);
          if (waited) return self.complete(waited, 0);
          const bool first = state == State::FIRST;
          state = State::WAITED;
          if (!ssl_ || !socket_.is_open()) {
            result = ssl_ ? boost::asio::error::bad_descriptor : boost::asio::error::no_memory;
          } else {
            ERR_clear_error();
            errno = 0;
            if (const int outcome = step(ssl_.get(), done); outcome > 0) {
              result = {};
            } else if (const int error = SSL_get_error(ssl_.get(), outcome); error == SSL_ERROR_WANT_READ) {
              return socket_.async_wait(Socket::wait_read, std::move(self));
            } else if (error == SSL_ERROR_WANT_WRITE) {
              return socket_.async_wait(Socket::wait_write, std::move(self));
            } else {
              result = ErrorOf(outcome);
              done = 0;
            }
          }
          if (!first) return self.complete(result, done);
          state = State::DONE;
          boost::asio::post(socket_.get_executor(), std::move(self));
        },
        token, socket_);
  }

  Socket socket_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
};

// How the WebSocket stream ends a TLS connection: the end of the TLS stream, then the end of TCP's as for a
// plain socket.
inline void teardown(boost::beast::role_type role, TlsSocket& socket,  // NOLINT(readability-identifier-naming)
                     boost::system::error_code& ec) {
  socket.SendCloseNotify();
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsSocket& socket,  // NOLINT(readability-identifier-naming)
                    Handler&& handler) {
  socket.async_shutdown(
      [role, &socket, handler = std::forward<Handler>(handler)](boost::system::error_code, std::size_t) mutable {
        boost::beast::websocket::async_teardown(role, socket.next_layer(), std::move(handler));
      });
}

}  // namespace extension::webserver
