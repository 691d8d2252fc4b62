#include "extension/webserver/page_access.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <optional>

#include "extension/text/ascii.h"
#include "extension/webserver/allowed_hosts.h"

namespace extension::webserver {
namespace {

bool IsDigits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, text::IsAsciiDigit); }

bool IsAddress(int family, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string terminated(text);
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(family, terminated.c_str(), address) == 1;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port"; nothing when the port is not digits.
std::optional<std::string_view> HostWithoutPort(std::string_view value) {
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = value.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && IsDigits(rest.substr(1)))) return std::nullopt;
    return value.substr(0, close + 1);
  }
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return value;
  if (!IsDigits(value.substr(colon + 1))) return std::nullopt;
  return value.substr(0, colon);
}

}  // namespace

PageAccess::PageAccess(logger::Logger& log, std::string_view allowedHosts, bool tls, std::shared_ptr<api::Clock> clock)
    : tls_(tls), allowedHosts_(allowedHosts), refusals_(std::make_shared<RefusalLog>(log, std::move(clock))) {}

bool PageAccess::HostAllowed(const std::vector<std::string>& hostValues) const {
  if (AdmitsAnyPage() || tls_) return true;
  return std::all_of(hostValues.begin(), hostValues.end(),
                     [](const std::string& value) { return IsLocalHostValue(value); });
}

bool PageAccess::OriginAllowed(const std::vector<std::string>& originValues) const {
  if (AdmitsAnyPage()) return true;
  return !originValues.empty() && allowedHosts_.Admits(originValues);
}

bool IsLocalHostValue(std::string_view value) {
  const auto host = HostWithoutPort(value);
  if (!host || host->empty()) return false;
  if (host->starts_with('[')) return IsAddress(AF_INET6, host->substr(1, host->size() - 2));
  if (IsAddress(AF_INET, *host)) return true;
  const std::string name = text::ToLowerAscii(*host);
  return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
}

}  // namespace extension::webserver
