#include "extension/config/ip_literal.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <string>

namespace extension::config {
namespace {

std::optional<IpAddress> Parse(IpAddress::Family family, std::string_view text) {
  // inet_pton wants a terminated string and stops at none: a NUL inside the text must not cut it short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  IpAddress address{.family = family, .bytes = {}};
  const int af = family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
  if (::inet_pton(af, terminated.c_str(), address.bytes.data()) != 1) return std::nullopt;
  return address;
}

}  // namespace

bool IpAddress::IsLoopback() const {
  if (family == Family::V4) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> V6_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == V6_LOOPBACK;
}

std::optional<IpAddress> ParseIpv4(std::string_view text) { return Parse(IpAddress::Family::V4, text); }

std::optional<IpAddress> ParseIpv6(std::string_view text) { return Parse(IpAddress::Family::V6, text); }

}  // namespace extension::config
