/*
 * Turns a browser origin given as an option into one normal form, and builds the policy text and
 * file paths that go with it. CheckBrowserOrigin peels the text from the left, scheme, host, then
 * port, and stops at the first part that does not fit, quoting the whole text in the error.
 * PolicyText does not check its argument, so it relies on an origin that has already passed.
 * Nothing here touches the disk.
 */
#include "extension/configure/browser_policy.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "extension/text/ascii.h"
#include "extension/text/quote.h"

namespace extension::configure {
namespace {

constexpr const char* POLICY_FILE_NAME = "clinic-agent.json";

std::unexpected<UsageError> BadOrigin(const std::string& text, std::string_view why) {
  return std::unexpected(UsageError{"--browser-origin " + text::Quote(text) + ": " + std::string(why)});
}

bool IsHostNameByte(char c) { return text::IsAsciiAlphaNumeric(c) || c == '-' || c == '.'; }

bool IsHexDigit(char c) {
  return text::IsAsciiDigit(c) || (text::ToLowerAscii(c) >= 'a' && text::ToLowerAscii(c) <= 'f');
}

}  // namespace

std::expected<std::string, UsageError> CheckBrowserOrigin(const std::string& text) {
  std::string_view rest = text;
  const auto separator = rest.find("://");
  if (separator == std::string_view::npos) return BadOrigin(text, "not an origin such as https://mis.clinic.example");
  const std::string scheme = text::ToLowerAscii(rest.substr(0, separator));
  if (scheme != "https" && scheme != "http") return BadOrigin(text, "the scheme is not http or https");
  rest.remove_prefix(separator + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@\\") != std::string_view::npos) {
    return BadOrigin(text, "an origin has no path, query, fragment or user name");
  }
  // The host ends where the port begins: after an IPv6 literal's bracket, else at the colon.
  const auto hostEnd = rest.starts_with('[') ? rest.find(']') : rest.find(':');
  if (rest.starts_with('[') && hostEnd == std::string_view::npos) {
    return BadOrigin(text, "an IPv6 address without its closing bracket");
  }
  // Without a colon hostEnd is npos and the host is all of the rest. For "[::1]:8080" hostEnd is
  // 4, the host is the first 5 characters and ":8080" remains.
  const auto host = rest.substr(0, rest.starts_with('[') ? hostEnd + 1 : hostEnd);
  const auto afterHost = rest.substr(host.size());
  const bool hasPort = !afterHost.empty();
  if (hasPort && !afterHost.starts_with(':')) return BadOrigin(text, "text after the IPv6 address");
  const auto port = hasPort ? afterHost.substr(1) : std::string_view{};

  const bool literal = host.starts_with('[');
  // Taking 2 from the size cannot wrap, because a literal that gets here has both brackets; "[]"
  // leaves an empty inner text, refused next.
  const auto inner = literal ? host.substr(1, host.size() - 2) : host;
  if (inner.empty()) return BadOrigin(text, "no host");
  for (const char c : inner) {
    const bool fits = literal ? (IsHexDigit(c) || c == ':' || c == '.') : IsHostNameByte(c);
    if (!fits) return BadOrigin(text, "the host is not a host name or IP address");
  }
  if (!literal && (inner.starts_with('.') || inner.starts_with('-') || inner.find("..") != std::string_view::npos)) {
    return BadOrigin(text, "the host is not a host name or IP address");
  }
  if (hasPort) {
    int value = 0;
    for (const char c : port) {
      // The limit is tested before each multiplication, so value never exceeds 655359 and a long
      // run of digits cannot overflow the int. A last digit that passes the limit, as in 70000, is
      // caught after the loop.
      if (!text::IsAsciiDigit(c) || value > 65535) return BadOrigin(text, "the port is not a number from 1 to 65535");
      value = value * 10 + (c - '0');
    }
    if (port.empty() || value < 1 || value > 65535) {
      return BadOrigin(text, "the port is not a number from 1 to 65535");
    }
  }
  std::string origin = scheme + "://" + text::ToLowerAscii(host);
  if (hasPort) origin += ":" + std::string(port);
  return origin;
}

std::string PolicyText(const std::string& origin) {
  // Chromium reads one list per kind of target: LocalNetworkAccessAllowedForUrls first, and since the local
  // network and loopback became permissions of their own, one list for each. A browser ignores (and lists as
  // unknown) the names it does not know, so one file serves browsers before and after the change.
  const nlohmann::ordered_json urls = nlohmann::ordered_json::array({origin});
  nlohmann::ordered_json policy = {
      {"LocalNetworkAccessAllowedForUrls", urls},
      {"LoopbackNetworkAllowedForUrls", urls},
      {"LocalNetworkAllowedForUrls", urls},
  };
  // dump throws on text that is not valid UTF-8; an origin from CheckBrowserOrigin is pure ASCII,
  // so it cannot.
  return policy.dump(2) + "\n";
}

std::vector<std::filesystem::path> PolicyFiles(const std::filesystem::path& root) {
  // The folders are written without a leading slash because appending an absolute path would
  // replace root instead of extending it.
  return {root / "etc/chromium/policies/managed" / POLICY_FILE_NAME,
          root / "etc/opt/chrome/policies/managed" / POLICY_FILE_NAME};
}

}  // namespace extension::configure
