/*
 * Checks and decodes the host of a URL, and cuts a host from its port. ParseUrlHost finds the
 * brackets, the port and the IPv6 zone while the text is still escaped, and only then hands the
 * pieces to UnescapeUrlPart, so a decoded byte is never taken for a delimiter. SplitHostAndPort
 * checks nothing and decodes nothing. No state is kept, and a refusal carries no reason.
 */
#include "extension/config/url_host.h"

#include <algorithm>

#include "extension/text/ascii.h"

namespace extension::config {
namespace {

// ASCII bytes that may stand unescaped in a host name or IP literal (sub-delims, unreserved, and the few
// that browsers pass through).
bool IsHostByte(unsigned char c) {
  if (text::IsAsciiAlphaNumeric(static_cast<char>(c))) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "" or ":" followed by digits only.
bool IsOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return std::ranges::all_of(colonPort.substr(1), text::IsAsciiDigit);
}

}  // namespace

std::optional<std::string> UnescapeUrlPart(std::string_view text, UrlPart part) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both digits must be present: in "a%4" the escape starts at 1, 1 + 2 is not below the size
      // 3, and the whole text is refused.
      const auto escaped = i + 2 < text.size() ? text::ParseHex(text.substr(i + 1, 2)) : std::nullopt;
      if (!escaped) return std::nullopt;
      const auto value = static_cast<unsigned char>(*escaped);
      const bool isPercent = text.substr(i, 3) == "%25";
      if (part == UrlPart::HOST && value < 0x80 && !isPercent) return std::nullopt;
      // A zone may also escape a space or a host byte: "%20" passes, "%2F" does not.
      if (part == UrlPart::ZONE && !isPercent && value != ' ' && value < 0x80 && !IsHostByte(value))
        return std::nullopt;
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    if ((part == UrlPart::HOST || part == UrlPart::ZONE) && c < 0x80 && !IsHostByte(c)) return std::nullopt;
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

std::optional<std::string> ParseUrlHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!IsOptionalPort(host.substr(close + 1))) return std::nullopt;
    // An IPv6 zone ("%25" then the zone name) may escape almost anything, unlike the address itself.
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // "[fe80::1%25eth0]:80" is cut into "[fe80::1", "%25eth0" and "]:80", giving
      // "[fe80::1%eth0]:80". Decoded whole as HOST, a zone holding "%20" would be refused.
      const auto address = UnescapeUrlPart(host.substr(0, zone), UrlPart::HOST);
      const auto zoneName = UnescapeUrlPart(host.substr(zone, close - zone), UrlPart::ZONE);
      const auto rest = UnescapeUrlPart(host.substr(close), UrlPart::HOST);
      if (!address || !zoneName || !rest) return std::nullopt;
      return *address + *zoneName + *rest;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!IsOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return UnescapeUrlPart(host, UrlPart::HOST);
}

std::pair<std::string_view, std::string_view> SplitHostAndPort(std::string_view hostAndPort) {
  // The search for the colon starts at the closing bracket: "[::1]:8080" has it at 4, so the colon
  // found is at 5. The views returned point into the argument's text and must not outlive it.
  const auto close = hostAndPort.starts_with('[') ? hostAndPort.find(']') : 0;
  const auto colon = hostAndPort.find(':', close == std::string_view::npos ? 0 : close);
  if (colon == std::string_view::npos) return {hostAndPort, {}};
  return {hostAndPort.substr(0, colon), hostAndPort.substr(colon + 1)};
}

}  // namespace extension::config
