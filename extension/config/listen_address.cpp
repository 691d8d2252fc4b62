#include "extension/config/listen_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "extension/config/ip_literal.h"

namespace extension::config {
namespace {

// A configuration error quotes the offending text, but never more than this much of it.
constexpr std::size_t QUOTED_TEXT_LIMIT = 100;

std::string Quoted(std::string_view text) {
  if (text.size() <= QUOTED_TEXT_LIMIT) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}\"... ({} bytes)", text.substr(0, QUOTED_TEXT_LIMIT), text.size());
}

// Why a server at `address` (a valid literal) could never be reached, or empty. Said here, the mistake reads
// as such instead of the agent's start failing with "bind: Invalid argument" (IPv6 multicast, mapped and
// link-local addresses) or, on Linux, a start that succeeds and then serves nobody (IPv4 multicast and
// broadcast, which TCP sockets may be bound to but no connection ever comes to).
std::string UnbindableReason(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.family == IpAddress::Family::V4) {
    if ((b[0] >> 4) == 0xE) return "a multicast address (224.0.0.0/4), which no connection can reach";
    if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF) {
      return "the broadcast address, which no connection can reach";
    }
    return {};
  }
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t byte) { return byte == 0; }) &&
                      b[10] == 0xFF && b[11] == 0xFF;
  if (mapped) {
    // The agent's IPv6 sockets are IPv6 alone, and such a socket takes no IPv4 address.
    return fmt::format("an IPv4-mapped IPv6 address, which an IPv6 socket cannot listen on; write {}.{}.{}.{} instead",
                       b[12], b[13], b[14], b[15]);
  }
  if (b[0] == 0xFF) return "a multicast address (ff00::/8), which no connection can reach";
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) {
    return "a link-local address (fe80::/10), which can only be listened on through a network interface, and "
           "listen_address names none";
  }
  return {};
}

}  // namespace

api::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  if (text.empty()) return ListenAddress{};
  if (text == "*") return ListenAddress{ListenAddress::Kind::EVERY, {}, {}};
  std::string_view literal = text;
  const bool bracketed = literal.size() > 2 && literal.front() == '[' && literal.back() == ']';
  if (bracketed) literal = literal.substr(1, literal.size() - 2);
  const auto ip = bracketed ? ParseIpv6(literal) : ParseIpv4(literal).or_else([&] { return ParseIpv6(literal); });
  if (ip) {
    if (const auto why = UnbindableReason(*ip); !why.empty()) {
      return api::Fail(fmt::format("server.listen_address {}: {}", Quoted(text), why));
    }
    return ListenAddress{ListenAddress::Kind::ONE, std::string(literal), *ip};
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
  return listen.ip.IsLoopback();
}

}  // namespace extension::config
