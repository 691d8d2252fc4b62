#include "extension/websocket/handshake.h"

#include "extension/text/ascii.h"
#include "extension/webserver/allowed_hosts.h"

namespace extension::websocket {
namespace {

constexpr HandshakeRefusal BAD_REQUEST{400, "Bad Request"};
constexpr HandshakeRefusal METHOD_NOT_ALLOWED{405, "Method Not Allowed"};
constexpr HandshakeRefusal FORBIDDEN{403, "Forbidden"};

bool IsTokenByte(unsigned char c) {
  if (text::IsAsciiAlphaNumeric(static_cast<char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

bool ValueHasToken(std::string_view s, std::string_view token) {
  for (;;) {
    s = SkipSpace(s);
    std::size_t length = 0;
    while (length < s.size() && IsTokenByte(s[length])) ++length;
    if (length == 0) return false;
    const auto element = s.substr(0, length);
    s = SkipSpace(s.substr(length));
    if (!s.empty() && s[0] != ',') return false;
    if (text::EqualsIgnoringAsciiCase(element, token)) return true;
    if (s.empty()) return false;
    s.remove_prefix(1);
  }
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
