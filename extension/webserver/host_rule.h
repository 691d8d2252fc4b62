#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace extension::webserver {

// What the Host rule makes of a request.
enum class HostVerdict {
  ALLOWED,
  REFUSED,      // addressed to a name that is not this agent's: 403, no record
  BAD_REQUEST,  // a target that does not parse, or an absolute-form target for another host than Host
};

struct HostCheck {
  HostVerdict verdict = HostVerdict::ALLOWED;
  std::string refused;  // REFUSED only: the name as the request gave it, for the log

  bool operator==(const HostCheck&) const = default;
};

// The names under which a request may reach the agent when allowed_hosts lists pages: a page on a rebound DNS
// name (evil.example resolving to 127.0.0.1) must not pass for a page of this machine. The same rule holds on
// every route and for the WebSocket handshake: the names that always mean this machine, and over HTTPS also
// the names the served certificate is issued for, which a browser accepts without a warning.
class HostRule {
 public:
  // `anyPage` for allowed_hosts "*", which admits every name; `certificateNames` are the subjectAltName DNS
  // entries of the certificate served over HTTPS (wildcards as "*.clinic.example"), ignored over plain HTTP.
  explicit HostRule(bool anyPage = true, bool tls = false, std::vector<std::string> certificateNames = {});

  // The verdict on a request with this target and these Host field lines (in order). An absolute-form target
  // ("http://host/data") is judged by its authority, which every Host line must then name as well; an
  // origin-form target by every Host line. A request with no Host at all (a program speaking HTTP/1.0, never
  // a browser) is allowed.
  HostCheck Check(std::string_view target, const std::vector<std::string>& hostValues) const;

  // The certificate's names, once it is loaded.
  void SetCertificateNames(std::vector<std::string> names) { certificateNames_ = std::move(names); }

 private:
  bool Allowed(std::string_view hostValue) const;

  bool anyPage_;
  bool tls_;
  std::vector<std::string> certificateNames_;
};

// True for a Host value that names this machine whatever DNS says: "localhost", a name under ".localhost",
// or an IP address literal, each with an optional ":port".
bool IsLocalHostValue(std::string_view host);

// True when a certificate issued for `certificateName` (a DNS name, or a wildcard for one leftmost label) is
// valid for `host` (a host name without port); letter case aside.
bool CertificateNameMatches(std::string_view certificateName, std::string_view host);

}  // namespace extension::webserver
