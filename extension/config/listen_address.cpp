#include "extension/config/listen_address.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <fmt/format.h>

#include <cstdint>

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

// Why a server at `address` (a valid literal) could never be reached, or empty. Said here, the mistake reads
// as such instead of the agent's start failing with "bind: Invalid argument" (IPv6 multicast, mapped and
// link-local addresses) or, on Linux, a start that succeeds and then serves nobody (IPv4 multicast and
// broadcast, which TCP sockets may be bound to but no connection ever comes to).
std::string UnbindableReason(const std::string& address) {
  if (in_addr v4{}; ::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const std::uint32_t host = ntohl(v4.s_addr);
    if ((host >> 28) == 0xE) return "a multicast address (224.0.0.0/4), which no connection can reach";
    if (host == 0xFFFFFFFF) return "the broadcast address, which no connection can reach";
    return {};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // The agent's IPv6 sockets are IPv6 alone, and such a socket takes no IPv4 address.
    char v4[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4);
    return fmt::format("an IPv4-mapped IPv6 address, which an IPv6 socket cannot listen on; write {} instead", v4);
  }
  if (IN6_IS_ADDR_MULTICAST(&v6)) return "a multicast address (ff00::/8), which no connection can reach";
  if (IN6_IS_ADDR_LINKLOCAL(&v6)) {
    return "a link-local address (fe80::/10), which can only be listened on through a network interface, and "
           "listen_address names none";
  }
  return {};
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
    if (const auto why = UnbindableReason(address); !why.empty()) {
      return api::Fail(fmt::format("server.listen_address {}: {}", Quoted(text), why));
    }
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
  return IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace extension::config
