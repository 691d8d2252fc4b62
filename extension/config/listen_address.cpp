#include "extension/config/listen_address.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <fmt/format.h>

namespace extension::config {
namespace {

// A configuration error quotes the offending text, but never more than this much of it.
constexpr std::size_t QUOTED_TEXT_LIMIT = 100;

std::string Quoted(std::string_view text) {
  if (text.size() <= QUOTED_TEXT_LIMIT) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}\"... ({} bytes)", text.substr(0, QUOTED_TEXT_LIMIT), text.size());
}

bool IsIpv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIpv6(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

api::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  if (text.empty()) return ListenAddress{};
  if (text == "*") return ListenAddress{ListenAddress::Kind::EVERY, {}};
  std::string_view literal = text;
  const bool bracketed = literal.size() > 2 && literal.front() == '[' && literal.back() == ']';
  if (bracketed) literal = literal.substr(1, literal.size() - 2);
  // inet_pton wants a terminated string and stops at none: a NUL inside the text must not cut it short.
  const std::string address(literal);
  if (address.find('\0') == std::string::npos && ((!bracketed && IsIpv4(address)) || IsIpv6(address))) {
    return ListenAddress{ListenAddress::Kind::ONE, address};
  }
  return api::Fail(
      fmt::format("server.listen_address {}: not an IP address, \"*\" (every address) or empty "
                  "(loopback only)",
                  Quoted(text)));
}

bool IsLoopbackOnly(const ListenAddress& listen) {
  switch (listen.kind) {
    case ListenAddress::Kind::LOOPBACK: return true;
    case ListenAddress::Kind::EVERY: return false;
    case ListenAddress::Kind::ONE: break;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, listen.address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, listen.address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // ::ffff:127.x.x.x is the IPv4 loopback seen through an IPv6 socket.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace extension::config
