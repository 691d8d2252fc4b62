#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The host of a URL's authority as browsers write it, read the same way for the configured allowed hosts and
// for the Origin of a page, so that an entry and a page's origin are compared in one form.

namespace extension::config {

// How percent escapes and raw bytes are judged in each part of a URL.
enum class UrlPart { PATH, HOST, ZONE, USER_INFO, FRAGMENT };

// Decodes the percent escapes of one part, or nothing when an escape is malformed or a byte is not allowed
// there. In a host only non-ASCII bytes may be escaped (and %25, which introduces an IPv6 zone).
std::optional<std::string> UnescapeUrlPart(std::string_view text, UrlPart part);

// "host", "host:port", "[v6]" or "[v6]:port" (the port digits or nothing) with its escapes decoded; nothing
// when it is not one.
std::optional<std::string> ParseUrlHost(std::string_view host);

// "host:port" into the host and the digits after its colon (an IPv6 literal in brackets keeps its own
// colons); the port is empty when there is no colon.
std::pair<std::string_view, std::string_view> SplitHostAndPort(std::string_view hostAndPort);

}  // namespace extension::config
