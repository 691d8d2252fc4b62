#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace extension::webserver {

// The configured allowed hosts split at every comma; entries are kept as written (not trimmed, not
// lower-cased), so consecutive or trailing commas give empty entries.
std::vector<std::string> SplitAllowedHosts(std::string_view text);

// The host part of an Origin value read as a URL: the host name, with ":port" when the origin has a port,
// never user information; percent escapes decoded. Empty for a URL without an authority (such as "null").
// Nothing when the value is not a well-formed URL.
std::optional<std::string> OriginHost(std::string_view origin);

// The origin check of the handshake: admits when "*" is the only entry, when the request has no Origin
// header, or when the host part of the first Origin value equals an entry byte for byte.
bool CheckAllowedHosts(const std::vector<std::string>& allowedHosts, const std::vector<std::string>& originValues);

}  // namespace extension::webserver
