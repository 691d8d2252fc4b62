#pragma once

#include <cstdint>

namespace extension::websocket {

// True for a close code a page may put in its close frame (RFC 6455, section 7.4): the protocol's own
// 1000-1003 and 1007-1011, and 3000-4999, which libraries, frameworks and applications use. Everything else
// is reserved or undefined on the wire (1004-1006 and 1015 never go there; 1012-2999 belong to the protocol's
// future; 0-999 and 5000 up are not used), and a page that sends it fails its connection with 1002.
constexpr bool IsAllowedCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace extension::websocket
