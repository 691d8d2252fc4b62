#pragma once

// A blocking loopback client for tests that talk to a real server over real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "extension/platform/handle.h"

namespace extension::testing_loopback {

// A connected TCP socket to 127.0.0.1:port whose reads give up after `readTimeout`.
class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds readTimeout = std::chrono::seconds(5)) {
    socket_ = platform::FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval timeout{static_cast<time_t>(readTimeout.count() / 1000),
                    static_cast<suseconds_t>(readTimeout.count() % 1000 * 1000)};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  bool Connected() const { return connected_; }

  void Send(std::string_view bytes) { (void)::send(socket_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Everything the server sends until it closes (or the read times out).
  std::string ReadToEnd() {
    std::string all;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Whatever arrives next, up to one buffer; empty on close or time-out.
  std::string ReadSome() {
    char buffer[65536];
    const ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  // Whether the server has closed the connection by now, without waiting; bytes that arrived are skipped.
  bool ClosedNow() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  // How long until the server closes the connection, when it does within the read time-out; bytes that
  // arrive meanwhile are skipped.
  std::optional<std::chrono::milliseconds> TimeUntilClosed() {
    const auto start = std::chrono::steady_clock::now();
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
  }

 private:
  platform::FileDescriptor socket_;
  bool connected_ = false;
};

}  // namespace extension::testing_loopback
