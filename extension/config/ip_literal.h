#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace extension::config {

// An IP address read from its literal, in network byte order: the one check of IP literals for the listen
// address, the allowed hosts and the names a request is addressed to.
struct IpAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // V4 uses the first four

  bool operator==(const IpAddress&) const = default;

  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
};

// A dotted-decimal IPv4 literal ("192.168.1.5"), as the system's inet_pton reads it; nothing otherwise, and for
// a text with a NUL in it (a C string would end there).
std::optional<IpAddress> ParseIpv4(std::string_view text);

// An IPv6 literal without brackets ("::1", "::ffff:1.2.3.4"), as inet_pton reads it; nothing otherwise.
std::optional<IpAddress> ParseIpv6(std::string_view text);

}  // namespace extension::config
