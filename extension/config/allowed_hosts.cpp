#include "extension/config/allowed_hosts.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "extension/config/url_host.h"
#include "extension/text/ascii.h"
#include "extension/text/quote.h"
#include "extension/text/utf8.h"

namespace extension::config {
namespace {

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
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
  const auto host = rest.find('@') == std::string_view::npos ? ParseUrlHost(rest) : std::nullopt;
  const std::string hostAndPort = host.value_or("");
  const auto [name, port] = SplitHostAndPort(hostAndPort);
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

AllowedHosts::AllowedHosts(std::string_view text) : anyPage_(Trimmed(text) == "*") {
  if (anyPage_) return;
  for (const std::string& written : SplitAllowedHosts(text)) entries_.push_back(ParseEntry(written));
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

}  // namespace extension::config
