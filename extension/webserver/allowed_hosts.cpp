#include "extension/webserver/allowed_hosts.h"

#include <algorithm>

#include "extension/text/ascii.h"

namespace extension::webserver {
namespace {

// How percent escapes and raw bytes are judged in each part of a URL.
enum class Part { PATH, HOST, ZONE, USER_INFO, FRAGMENT };

// ASCII bytes that may stand unescaped in a host name or IP literal (sub-delims, unreserved, and the few
// that browsers pass through).
bool IsHostByte(unsigned char c) {
  if (text::IsAsciiAlphaNumeric(static_cast<char>(c))) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Decodes the percent escapes of one part, or nothing when an escape is malformed or a byte is not allowed
// there. In a host only non-ASCII bytes may be escaped (and %25, which introduces an IPv6 zone).
std::optional<std::string> Unescape(std::string_view text, Part part) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      const auto escaped = i + 2 < text.size() ? text::ParseHex(text.substr(i + 1, 2)) : std::nullopt;
      if (!escaped) return std::nullopt;
      const auto value = static_cast<unsigned char>(*escaped);
      const bool isPercent = text.substr(i, 3) == "%25";
      if (part == Part::HOST && value < 0x80 && !isPercent) return std::nullopt;
      if (part == Part::ZONE && !isPercent && value != ' ' && value < 0x80 && !IsHostByte(value)) return std::nullopt;
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    if ((part == Part::HOST || part == Part::ZONE) && c < 0x80 && !IsHostByte(c)) return std::nullopt;
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// "" or ":" followed by digits only.
bool IsOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return std::ranges::all_of(colonPort.substr(1), text::IsAsciiDigit);
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!IsOptionalPort(host.substr(close + 1))) return std::nullopt;
    // An IPv6 zone ("%25" then the zone name) may escape almost anything, unlike the address itself.
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      const auto address = Unescape(host.substr(0, zone), Part::HOST);
      const auto zoneName = Unescape(host.substr(zone, close - zone), Part::ZONE);
      const auto rest = Unescape(host.substr(close), Part::HOST);
      if (!address || !zoneName || !rest) return std::nullopt;
      return *address + *zoneName + *rest;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!IsOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, Part::HOST);
}

bool IsUserInfoByte(unsigned char c) {
  return text::IsAsciiAlphaNumeric(static_cast<char>(c)) ||
         std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The host of "[userinfo@]host[:port]"; the user information is checked but never part of the result.
std::optional<std::string> ParseAuthority(std::string_view authority) {
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return ParseHost(authority);
  auto host = ParseHost(authority.substr(at + 1));
  if (!host) return std::nullopt;
  const auto userInfo = authority.substr(0, at);
  if (!std::all_of(userInfo.begin(), userInfo.end(), [](char c) { return IsUserInfoByte(c); })) return std::nullopt;
  if (!Unescape(userInfo, Part::USER_INFO)) return std::nullopt;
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

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

std::vector<std::string> SplitAllowedHosts(std::string_view text) {
  std::vector<std::string> hosts;
  for (;;) {
    const auto comma = text.find(',');
    hosts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return hosts;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::string> OriginHost(std::string_view origin) {
  const auto hash = origin.find('#');
  std::string_view rest = origin.substr(0, hash);
  if (hash != std::string_view::npos && !Unescape(origin.substr(hash + 1), Part::FRAGMENT)) return std::nullopt;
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
  if ((!scheme->empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    auto parsed = ParseAuthority(rest.substr(0, slash));
    if (!parsed) return std::nullopt;
    host = std::move(*parsed);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (!Unescape(rest, Part::PATH)) return std::nullopt;
  return host;
}

bool CheckAllowedHosts(const std::vector<std::string>& allowedHosts, const std::vector<std::string>& originValues) {
  if (allowedHosts.size() == 1 && allowedHosts[0] == "*") return true;
  if (originValues.empty()) return true;
  const auto host = OriginHost(originValues[0]);
  if (!host) return false;
  return std::find(allowedHosts.begin(), allowedHosts.end(), *host) != allowedHosts.end();
}

}  // namespace extension::webserver
