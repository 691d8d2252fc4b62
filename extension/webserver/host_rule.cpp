#include "extension/webserver/host_rule.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "extension/config/ip_literal.h"
#include "extension/config/url_host.h"
#include "extension/text/ascii.h"

namespace extension::webserver {
namespace {

bool IsDigits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, text::IsAsciiDigit); }

// The host of "host", "host:port", "[v6]" or "[v6]:port"; nothing when the port is not digits.
std::optional<std::string_view> HostWithoutPort(std::string_view value) {
  const auto [host, port] = config::SplitHostAndPort(value);
  // A literal in brackets ends at its first closing bracket, and only ":port" may follow it.
  if (value.starts_with('[') && host.find(']') != host.size() - 1) return std::nullopt;
  if (host.size() < value.size() && !IsDigits(port)) return std::nullopt;
  return host;
}

// A host and port as two requests' names are compared: the host in lower case, the port as written or, when
// none is, the scheme's default.
struct Authority {
  std::string host;
  std::string port;

  bool operator==(const Authority&) const = default;
};

std::optional<Authority> ParseAuthority(std::string_view value, std::string_view defaultPort) {
  const auto host = HostWithoutPort(value);
  if (!host || host->empty()) return std::nullopt;
  const auto port = value.substr(host->size());
  return Authority{text::ToLowerAscii(*host), port.empty() ? std::string(defaultPort) : std::string(port.substr(1))};
}

// An absolute-form target ("http://localhost:5000/data?x"), as proxies send one.
struct AbsoluteTarget {
  std::string_view authority;  // "localhost:5000"
  std::string_view defaultPort;
};

// Nothing when the target is not "http://" or "https://" followed by an authority without user information.
std::optional<AbsoluteTarget> ParseAbsoluteTarget(std::string_view target) {
  const auto separator = target.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const auto scheme = target.substr(0, separator);
  std::string_view defaultPort;
  if (text::EqualsIgnoringAsciiCase(scheme, "http")) {
    defaultPort = "80";
  } else if (text::EqualsIgnoringAsciiCase(scheme, "https")) {
    defaultPort = "443";
  } else {
    return std::nullopt;
  }
  const auto rest = target.substr(separator + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos || !ParseAuthority(authority, defaultPort)) return std::nullopt;
  return AbsoluteTarget{authority, defaultPort};
}

}  // namespace

HostRule::HostRule(bool anyPage, bool tls, std::vector<std::string> certificateNames)
    : anyPage_(anyPage), tls_(tls), certificateNames_(std::move(certificateNames)) {}

HostCheck HostRule::Check(std::string_view target, const std::vector<std::string>& hostValues) const {
  if (anyPage_) return {};
  std::vector<std::string_view> names(hostValues.begin(), hostValues.end());
  if (!target.starts_with('/') && target != "*") {
    // Absolute form: its authority is where the request goes, whatever Host says; one that says otherwise
    // is a request no browser sends.
    const auto absolute = ParseAbsoluteTarget(target);
    if (!absolute) return {HostVerdict::BAD_REQUEST, {}};
    const auto authority = ParseAuthority(absolute->authority, absolute->defaultPort);
    for (const std::string_view host : names) {
      if (ParseAuthority(host, absolute->defaultPort) != authority) return {HostVerdict::BAD_REQUEST, {}};
    }
    names = {absolute->authority};
  }
  for (const std::string_view host : names) {
    if (!Allowed(host)) return {HostVerdict::REFUSED, std::string(host)};
  }
  return {};
}

bool HostRule::Allowed(std::string_view hostValue) const {
  if (IsLocalHostValue(hostValue)) return true;
  if (!tls_) return false;
  const auto host = HostWithoutPort(hostValue);
  if (!host || host->empty() || host->starts_with('[')) return false;
  return std::ranges::any_of(certificateNames_,
                             [&](const std::string& name) { return CertificateNameMatches(name, *host); });
}

bool IsLocalHostValue(std::string_view value) {
  const auto host = HostWithoutPort(value);
  if (!host || host->empty()) return false;
  if (host->starts_with('[')) return config::ParseIpv6(host->substr(1, host->size() - 2)).has_value();
  if (config::ParseIpv4(*host)) return true;
  const std::string name = text::ToLowerAscii(*host);
  return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
}

bool CertificateNameMatches(std::string_view certificateName, std::string_view host) {
  if (certificateName.empty() || host.empty()) return false;
  if (!certificateName.starts_with("*.")) return text::EqualsIgnoringAsciiCase(certificateName, host);
  // A wildcard stands for exactly one whole label, the leftmost, as browsers read it.
  const auto dot = host.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  return text::EqualsIgnoringAsciiCase(certificateName.substr(1), host.substr(dot));
}

}  // namespace extension::webserver
