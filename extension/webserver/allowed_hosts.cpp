#include "extension/webserver/allowed_hosts.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "extension/text/ascii.h"
#include "extension/text/quote.h"
#include "extension/text/utf8.h"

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

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// "host:port" into the host and the digits after its last colon (an IPv6 literal keeps its own colons).
std::pair<std::string_view, std::string_view> SplitPort(std::string_view hostAndPort) {
  const auto close = hostAndPort.starts_with('[') ? hostAndPort.find(']') : 0;
  const auto colon = hostAndPort.find(':', close == std::string_view::npos ? 0 : close);
  if (colon == std::string_view::npos) return {hostAndPort, {}};
  return {hostAndPort.substr(0, colon), hostAndPort.substr(colon + 1)};
}

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return {};
}

// Limits of a host name in the DNS, counted in bytes of its ASCII form.
constexpr std::size_t HOST_NAME_MAX_LENGTH = 253;
constexpr std::size_t HOST_LABEL_MAX_LENGTH = 63;

// Characters that look like nothing or like a space, which a browser never leaves in a host name (it refuses
// them or maps them away), so an entry that holds one was mistyped or pasted with them.
bool IsInvisibleOrSpace(char32_t c) {
  return (c >= 0x80 && c <= 0xA0) || c == 0xAD || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFD) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// Why a host name (decoded, not an IP literal in brackets) can never be a page's, or empty. Letters of any
// script stay: a page on an international name is matched by its own rules. Lengths are those of the DNS,
// checked on names written in ASCII, whose length is the one the DNS sees.
std::string HostNameProblem(std::string_view name) {
  bool ascii = true;
  for (std::size_t i = 0; i < name.size();) {
    const auto [c, length] = text::DecodeCodePoint(name.substr(i));
    if (length == 0) return "it holds bytes that are not UTF-8";
    if (c >= 0x80) {
      ascii = false;
      if (IsInvisibleOrSpace(c)) return fmt::format("a host name cannot hold U+{:04X}", static_cast<std::uint32_t>(c));
    } else if (!text::IsAsciiAlphaNumeric(static_cast<char>(c)) && c != '-' && c != '.' && c != '_') {
      return "a host name cannot hold " + text::Quote(name.substr(i, 1));
    }
    i += length;
  }
  if (!ascii) return {};
  const std::string_view withoutRootDot = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
  if (withoutRootDot.size() > HOST_NAME_MAX_LENGTH) {
    return fmt::format("at {} bytes it is longer than the {} a host name may have", withoutRootDot.size(),
                       HOST_NAME_MAX_LENGTH);
  }
  for (std::size_t start = 0; start <= withoutRootDot.size();) {
    const std::size_t end = std::min(withoutRootDot.find('.', start), withoutRootDot.size());
    if (end - start > HOST_LABEL_MAX_LENGTH) {
      return fmt::format("a label of {} bytes is longer than the {} a host name's label may have", end - start,
                         HOST_LABEL_MAX_LENGTH);
    }
    start = end + 1;
  }
  return {};
}

AllowedHost ParseEntry(const std::string& written) {
  AllowedHost entry{.written = written};
  const auto unusable = [&entry](std::string why) {
    entry.problem = std::move(why);
    return entry;
  };
  std::string_view rest = written;
  if (rest.empty()) return unusable("it is empty");
  if (rest == "*") return unusable("\"*\" admits every page only as the one entry");
  if (const auto separator = rest.find("://"); separator != std::string_view::npos) {
    entry.scheme = text::ToLowerAscii(rest.substr(0, separator));
    if (entry.scheme != "http" && entry.scheme != "https") {
      return unusable("only http:// or https:// may come before the host");
    }
    rest.remove_prefix(separator + 3);
  }
  if (rest.find_first_of("/?#") != std::string_view::npos) return unusable("a page's origin has no path");
  const auto host = rest.find('@') == std::string_view::npos ? ParseHost(rest) : std::nullopt;
  const std::string hostAndPort = host.value_or("");
  const auto [name, port] = SplitPort(hostAndPort);
  const bool portWritten = name.size() < hostAndPort.size();
  if (!host || name.empty() || (portWritten && port.empty()) || hostAndPort.find(' ') != std::string::npos) {
    return unusable("it is not a host name, with or without :port");
  }
  if (!name.starts_with('[')) {
    if (auto why = HostNameProblem(name); !why.empty()) return unusable(std::move(why));
  }
  entry.host = text::ToLowerAscii(name);
  entry.port = std::string(port);
  return entry;
}

bool Matches(const AllowedHost& entry, const OriginAddress& origin) {
  if (!entry.problem.empty() || entry.host != origin.host) return false;
  if (!entry.scheme.empty() && entry.scheme != origin.scheme) return false;
  const std::string_view usual = DefaultPort(origin.scheme);
  const std::string_view entryPort = entry.port.empty() ? usual : std::string_view(entry.port);
  const std::string_view originPort = origin.port.empty() ? usual : std::string_view(origin.port);
  return entryPort == originPort;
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
    hosts.emplace_back(Trimmed(text.substr(0, comma)));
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

std::optional<OriginAddress> ParseOrigin(std::string_view origin) {
  auto host = OriginHost(origin);
  if (!host || host->empty()) return std::nullopt;
  std::string_view rest = origin;
  const auto scheme = SplitScheme(rest);
  auto [name, port] = SplitPort(*host);
  return OriginAddress{text::ToLowerAscii(scheme.value_or("")), text::ToLowerAscii(name), std::string(port)};
}

AllowedHosts::AllowedHosts(std::string_view text) : anyPage_(Trimmed(text) == "*") {
  if (anyPage_) return;
  for (const std::string& written : SplitAllowedHosts(text)) entries_.push_back(ParseEntry(written));
}

bool AllowedHosts::Admits(const std::vector<std::string>& originValues) const {
  if (anyPage_ || originValues.empty()) return true;
  const auto origin = ParseOrigin(originValues.front());
  if (!origin) return false;
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const AllowedHost& entry) { return Matches(entry, *origin); });
}

std::vector<std::string> AllowedHosts::Warnings() const {
  std::vector<std::string> warnings;
  for (const AllowedHost& entry : entries_) {
    if (entry.problem.empty()) continue;
    warnings.push_back("allowed_hosts entry " + text::Quote(entry.written) +
                       " can never match a page: " + entry.problem);
  }
  return warnings;
}

}  // namespace extension::webserver
