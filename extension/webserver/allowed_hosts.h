#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace extension::webserver {

// The configured allowed hosts split at every comma, each entry trimmed of spaces and tabs around it; empty
// entries stay (and are warned about).
std::vector<std::string> SplitAllowedHosts(std::string_view text);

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

// One entry of allowed_hosts, ready for matching: "host", "host:port", or either after "http://" or
// "https://", which then admits pages of that scheme alone.
struct AllowedHost {
  std::string written;  // as configured, trimmed
  std::string scheme;   // "http" or "https" when the entry names it, else empty: either
  std::string host;     // lower case: host names are not case-sensitive
  std::string port;     // digits, or empty: the page's scheme's default port
  std::string problem;  // why the entry can never match a page's origin; empty for a usable entry
};

// Which pages' origins allowed_hosts admits. "*" alone admits every page; otherwise an origin is admitted
// when its host (letter case aside), port (a scheme's default port written or not) and, for an entry that
// names one, scheme equal an entry's.
class AllowedHosts {
 public:
  explicit AllowedHosts(std::string_view text = "*");

  bool AnyPage() const { return anyPage_; }
  // True for "*" alone and for a request with no Origin; else when the first Origin value is admitted.
  bool Admits(const std::vector<std::string>& originValues) const;
  const std::vector<AllowedHost>& Entries() const { return entries_; }
  // One line for each entry that can never match, naming it and saying why.
  std::vector<std::string> Warnings() const;

 private:
  bool anyPage_;
  std::vector<AllowedHost> entries_;
};

}  // namespace extension::webserver
