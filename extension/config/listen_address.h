#pragma once

#include <string>
#include <string_view>

#include "extension/api/error.h"
#include "extension/config/ip_literal.h"

namespace extension::config {

// Where the web server listens, read from "listen_address". The record it serves is a patient's, so the
// default is this machine alone; reaching further is a choice written into the configuration.
struct ListenAddress {
  enum class Kind {
    LOOPBACK,  // empty or absent: 127.0.0.1 and ::1, whichever the machine has
    EVERY,     // "*": every IPv4 and IPv6 address
    ONE,       // an IP address literal: that address alone
  };
  Kind kind = Kind::LOOPBACK;
  std::string address;  // ONE only: the literal without brackets, e.g. "192.168.1.5" or "::1"
  IpAddress ip;         // ONE only: that literal's address

  bool operator==(const ListenAddress&) const = default;
};

// Reads the configured text: "", "*", or an IPv4 or IPv6 literal (brackets allowed around IPv6). Anything
// else, host names included, fails with a message that quotes the text (cut to about 100 characters), and so
// does a literal at which no connection could reach the server, saying why: multicast, the IPv4 broadcast
// address, an IPv4-mapped IPv6 address (the agent's IPv6 sockets are IPv6 alone) and a link-local IPv6
// address (it needs a zone, which is not accepted).
api::Result<ListenAddress> ParseListenAddress(std::string_view text);

// True when only this machine can connect: the loopback addresses, or one literal among 127.0.0.0/8 and ::1.
bool IsLoopbackOnly(const ListenAddress& listen);

}  // namespace extension::config
