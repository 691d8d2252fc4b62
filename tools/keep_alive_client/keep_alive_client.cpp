// Asks 127.0.0.1:PORT for PATH READS times, one request after the other on one kept-alive connection, and
// prints each answer's wall time in microseconds, from the request's first byte sent to the answer's last
// byte received (scripts/bench-card). Every answer must be 200 with a Content-Length.
//
//   keep_alive_client PORT PATH READS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool Fail(const char* what) {
  std::fprintf(stderr, "keep_alive_client: %s\n", what);
  return false;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // as curl and browsers do
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one whole answer: the head, then as many bytes of body as its Content-Length says.
bool ReadAnswer(int fd, std::string& answer) {
  answer.clear();
  std::size_t whole = std::string::npos;
  char chunk[16384];
  while (whole == std::string::npos || answer.size() < whole) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return Fail("the agent closed the connection");
    answer.append(chunk, static_cast<std::size_t>(got));
    const auto headEnd = answer.find("\r\n\r\n");
    if (whole != std::string::npos || headEnd == std::string::npos) continue;
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) return Fail("an answer other than 200");
    const auto length = answer.find("Content-Length: ");
    if (length == std::string::npos || length > headEnd) return Fail("an answer without Content-Length");
    whole = headEnd + 4 + std::strtoul(answer.c_str() + length + 16, nullptr, 10);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: keep_alive_client PORT PATH READS\n");
    return 2;
  }
  const int fd = Connect(std::atoi(argv[1]));
  if (fd < 0) return Fail("cannot connect"), 1;
  const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string answer;
  for (int i = 0, reads = std::atoi(argv[3]); i < reads; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return Fail("cannot send"), 1;
    }
    if (!ReadAnswer(fd, answer)) return 1;
    const auto spent = std::chrono::steady_clock::now() - start;
    std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
  }
  ::close(fd);
  return 0;
}
