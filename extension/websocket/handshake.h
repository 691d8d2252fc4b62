#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/webserver/allowed_hosts.h"
#include "extension/webserver/host_rule.h"

namespace extension::websocket {

// What the handshake checks look at in an opening request: every field line of each header, in order.
struct HandshakeRequest {
  bool isGet = false;
  std::string target;                   // the request target, as it came
  std::vector<std::string> host;        // Host
  std::vector<std::string> connection;  // Connection
  std::vector<std::string> upgrade;     // Upgrade
  std::vector<std::string> version;     // Sec-WebSocket-Version
  std::vector<std::string> origin;      // Origin
  std::vector<std::string> key;         // Sec-WebSocket-Key
};

// Why a handshake is refused: the status of the failure answer and its reason line.
struct HandshakeRefusal {
  int status = 0;
  std::string_view reason;

  bool operator==(const HandshakeRefusal&) const = default;
};

// True when one of the header values, read as a comma-separated list of tokens, holds `token` (ASCII letter
// case ignored). Reading a value stops at its first element that is not a lone token.
bool HasToken(const std::vector<std::string>& values, std::string_view token);

// Runs the handshake checks in their fixed order (Connection, Upgrade, method, version, Host, origin, key)
// and gives the first that fails, or nothing when the request may be upgraded. The Host rule is the polling
// endpoints' one: a page on a rebound name gets no channel, with an Origin or without.
std::optional<HandshakeRefusal> CheckHandshake(const HandshakeRequest& request,
                                               const config::AllowedHosts& allowedHosts,
                                               const webserver::HostRule& hostRule = webserver::HostRule());

// The body of the failure answer: the reason line, then "Could not open websocket connection", each ended by
// a line feed.
std::string RefusalBody(const HandshakeRefusal& refusal);

}  // namespace extension::websocket
