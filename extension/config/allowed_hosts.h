#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace extension::config {

// The configured allowed hosts split at every comma, each entry trimmed of spaces and tabs around it; empty
// entries stay (and are warned about).
std::vector<std::string> SplitAllowedHosts(std::string_view text);

// One entry of allowed_hosts, ready for matching: "host", "host:port", or either after "http://" or
// "https://", which then admits pages of that scheme alone.
struct AllowedHost {
  std::string written;  // as configured, trimmed
  std::string scheme;   // "http" or "https" when the entry names it, else empty: either
  std::string host;     // lower case: host names are not case-sensitive
  std::string port;     // digits, or empty: the page's scheme's default port
  std::string problem;  // why the entry can never match a page's origin; empty for a usable entry
};

// "allowed_hosts" parsed: "*" alone for every page, or the entries whose pages may read the record (the web
// front matches a page's origin against them, see webserver::AdmitsOrigin).
class AllowedHosts {
 public:
  explicit AllowedHosts(std::string_view text = "*");

  bool AnyPage() const { return anyPage_; }
  const std::vector<AllowedHost>& Entries() const { return entries_; }
  // One line for each entry that can never match, naming it and saying why.
  std::vector<std::string> Warnings() const;

 private:
  bool anyPage_;
  std::vector<AllowedHost> entries_;
};

}  // namespace extension::config
