#include "extension/websocket/handshake.h"

#include <algorithm>

#include <boost/beast/http/rfc7230.hpp>

#include "extension/text/ascii.h"
#include "extension/webserver/allowed_hosts.h"

namespace extension::websocket {
namespace {

constexpr HandshakeRefusal BAD_REQUEST{400, "Bad Request"};
constexpr HandshakeRefusal METHOD_NOT_ALLOWED{405, "Method Not Allowed"};
constexpr HandshakeRefusal FORBIDDEN{403, "Forbidden"};

// Beast reads the list; the handshake keeps its stricter reading on top: reading a value stops at its first
// element that is empty or not a lone token, so only one comma may stand between two elements, and a token
// counts only when a comma or the value's end follows it.
bool ValueHasToken(std::string_view value, std::string_view token) {
  const boost::beast::http::opt_token_list list(boost::beast::string_view(value.data(), value.size()));
  const char* previousEnd = value.data();
  std::ptrdiff_t commasBefore = 0;  // none before the first element, one before each later one
  for (auto element = list.begin(); element != list.end() && !element.error();) {
    const std::string_view found((*element).data(), (*element).size());
    if (std::count(previousEnd, found.data(), ',') != commasBefore) return false;
    ++element;
    if (element.error()) return false;
    if (text::EqualsIgnoringAsciiCase(found, token)) return true;
    previousEnd = found.data() + found.size();
    commasBefore = 1;
  }
  return false;
}

}  // namespace

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& value : values) {
    if (ValueHasToken(value, token)) return true;
  }
  return false;
}

std::optional<HandshakeRefusal> CheckHandshake(const HandshakeRequest& request,
                                               const config::AllowedHosts& allowedHosts,
                                               const webserver::HostRule& hostRule) {
  if (!HasToken(request.connection, "upgrade")) return BAD_REQUEST;
  if (!HasToken(request.upgrade, "websocket")) return BAD_REQUEST;
  if (!request.isGet) return METHOD_NOT_ALLOWED;
  if (!HasToken(request.version, "13")) return BAD_REQUEST;
  switch (hostRule.Check(request.target, request.host).verdict) {
    case webserver::HostVerdict::ALLOWED: break;
    case webserver::HostVerdict::REFUSED: return FORBIDDEN;
    case webserver::HostVerdict::BAD_REQUEST: return BAD_REQUEST;
  }
  if (!webserver::AdmitsOrigin(allowedHosts, request.origin)) return FORBIDDEN;
  if (request.key.empty() || request.key[0].empty()) return BAD_REQUEST;
  return std::nullopt;
}

std::string RefusalBody(const HandshakeRefusal& refusal) {
  return std::string(refusal.reason) + "\nCould not open websocket connection\n";
}

}  // namespace extension::websocket
