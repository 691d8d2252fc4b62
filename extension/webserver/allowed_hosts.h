#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/config/allowed_hosts.h"

namespace extension::webserver {

// The host part of an Origin value read as a URL: the host name, with ":port" when the origin has a port,
// never user information; percent escapes decoded. Empty for a URL without an authority (such as "null").
// Nothing when the value is not a well-formed URL.
std::optional<std::string> OriginHost(std::string_view origin);

// A page's origin as the allowed hosts are matched against it.
struct OriginAddress {
  std::string scheme;  // lower case: "https"
  std::string host;    // lower case, percent escapes decoded, IPv6 in brackets
  std::string port;    // digits, or empty when the origin names none
};

// Nothing when the value does not parse or has no host ("null", "file://").
std::optional<OriginAddress> ParseOrigin(std::string_view origin);

// Whether `allowedHosts` admits the page of a request with these Origin values. True for "*" alone and for a
// request with no Origin; else when the first value's host (letter case aside), port (a scheme's default port
// written or not) and, for an entry that names one, scheme equal an entry's.
bool AdmitsOrigin(const config::AllowedHosts& allowedHosts, const std::vector<std::string>& originValues);

}  // namespace extension::webserver
