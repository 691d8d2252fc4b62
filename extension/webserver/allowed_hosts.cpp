/*
 * Decides whether the page named by a request's Origin value is among the allowed hosts.
 * OriginHost takes the value apart as a URL and gives the decoded host with its port. ParseOrigin
 * builds on it, adding the scheme and lower-casing the parts, and AdmitsOrigin compares the result
 * with the entries until one matches. Unless any page is allowed, a value that does not parse or
 * has no host is refused.
 */
#include "extension/webserver/allowed_hosts.h"

#include <algorithm>

#include "extension/config/url_host.h"
#include "extension/text/ascii.h"

namespace extension::webserver {
namespace {

using config::UnescapeUrlPart;
using config::UrlPart;

// The percent sign passes because UnescapeUrlPart checks the escapes afterwards, and "@" because
// only the last one ends the user information: "a@b@host" has the user information "a@b".
bool IsUserInfoByte(unsigned char c) {
  return text::IsAsciiAlphaNumeric(static_cast<char>(c)) ||
         std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The host of "[userinfo@]host[:port]"; the user information is checked but never part of the result.
std::optional<std::string> ParseAuthority(std::string_view authority) {
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return config::ParseUrlHost(authority);
  auto host = config::ParseUrlHost(authority.substr(at + 1));
  if (!host) return std::nullopt;
  const auto userInfo = authority.substr(0, at);
  if (!std::all_of(userInfo.begin(), userInfo.end(), [](char c) { return IsUserInfoByte(c); })) return std::nullopt;
  if (!UnescapeUrlPart(userInfo, UrlPart::USER_INFO)) return std::nullopt;
  return host;
}

// The scheme ends at the first colon when only scheme characters precede it and the first is a letter;
// anything else means the text has no scheme. A colon in front of everything is an error.
std::optional<std::string_view> SplitScheme(std::string_view& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (text::IsAsciiLetter(c)) continue;
    if (text::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view{};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      const auto scheme = text.substr(0, i);
      text.remove_prefix(i + 1);
      return scheme;
    }
    return std::string_view{};
  }
  return std::string_view{};
}

// Expects lower case, as ParseOrigin gives it. For other schemes the result is empty, so an origin
// without a port then matches only an entry without one.
std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return {};
}

bool Matches(const config::AllowedHost& entry, const OriginAddress& origin) {
  if (!entry.problem.empty() || entry.host != origin.host) return false;
  if (!entry.scheme.empty() && entry.scheme != origin.scheme) return false;
  const std::string_view usual = DefaultPort(origin.scheme);
  const std::string_view entryPort = entry.port.empty() ? usual : std::string_view(entry.port);
  const std::string_view originPort = origin.port.empty() ? usual : std::string_view(origin.port);
  return entryPort == originPort;
}

// Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
// controls.
bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

std::optional<std::string> OriginHost(std::string_view origin) {
  // The fragment is cut off first, so that a "/", "?" or ":" inside it is not read as part of the
  // URL's structure.
  const auto hash = origin.find('#');
  std::string_view rest = origin.substr(0, hash);
  if (hash != std::string_view::npos && !UnescapeUrlPart(origin.substr(hash + 1), UrlPart::FRAGMENT))
    return std::nullopt;
  if (HasControlByte(rest)) return std::nullopt;
  if (rest.empty() || rest == "*") return std::string{};

  const auto scheme = SplitScheme(rest);
  if (!scheme) return std::nullopt;
  rest = rest.substr(0, rest.find('?'));  // the query is never looked at

  if (!rest.starts_with('/')) {
    if (!scheme->empty()) return std::string{};  // opaque form such as "mailto:x": no host
    // A relative reference whose first segment holds a colon would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }

  std::string host;
  // Without a scheme, "///" begins a path and the host stays empty; after a scheme it begins an
  // empty authority.
  if ((!scheme->empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    auto parsed = ParseAuthority(rest.substr(0, slash));
    if (!parsed) return std::nullopt;
    host = std::move(*parsed);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // Decoded only to reject malformed escapes; the path itself is not used.
  if (!UnescapeUrlPart(rest, UrlPart::PATH)) return std::nullopt;
  return host;
}

std::optional<OriginAddress> ParseOrigin(std::string_view origin) {
  auto host = OriginHost(origin);
  if (!host || host->empty()) return std::nullopt;
  std::string_view rest = origin;
  // OriginHost does not hand the scheme back, so it is split off again here; it is empty for a
  // value such as "//host".
  const auto scheme = SplitScheme(rest);
  auto [name, port] = config::SplitHostAndPort(*host);
  return OriginAddress{text::ToLowerAscii(scheme.value_or("")), text::ToLowerAscii(name), std::string(port)};
}

bool AdmitsOrigin(const config::AllowedHosts& allowedHosts, const std::vector<std::string>& originValues) {
  if (allowedHosts.AnyPage() || originValues.empty()) return true;
  const auto origin = ParseOrigin(originValues.front());
  if (!origin) return false;
  const auto& entries = allowedHosts.Entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const config::AllowedHost& entry) { return Matches(entry, *origin); });
}

}  // namespace extension::webserver
