#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extension/webserver/allowed_hosts.h"
#include "extension/webserver/refusal_log.h"

namespace extension::webserver {

// Which browser pages may read the polling answers. With allowed hosts "*" every page may, as the agent has
// always allowed; with a list, only pages whose origin's host is listed, and a plain-HTTP request must name
// this machine in its Host header so that a page on a rebound DNS name cannot pass for a local one.
class PageAccess {
 public:
  // `allowedHosts` as configured (comma-separated, "*" alone for any page); `tls` when serving HTTPS. Refusals
  // are told to `log`, once a minute each on `clock`.
  explicit PageAccess(logger::Logger& log, std::string_view allowedHosts = "*", bool tls = false,
                      std::shared_ptr<api::Clock> clock = std::make_shared<api::SteadyClock>());

  // True for "*": answers carry "Access-Control-Allow-Origin: *" and no request is refused.
  bool AdmitsAnyPage() const { return allowedHosts_.AnyPage(); }
  // The Host check against DNS rebinding; always true over HTTPS, whose certificate already binds the name,
  // and for a request with no Host at all (a program speaking HTTP/1.0, never a browser).
  bool HostAllowed(const std::vector<std::string>& hostValues) const;
  // True when the first Origin value names a page on a listed host. An origin without a host ("null", as
  // sandboxed frames and local files send) is never allowed. Needs at least one value.
  bool OriginAllowed(const std::vector<std::string>& originValues) const;
  // Where refusals are told; shared by every copy of this access.
  RefusalLog& Refusals() const { return *refusals_; }
  std::shared_ptr<RefusalLog> SharedRefusals() const { return refusals_; }

 private:
  bool tls_;
  AllowedHosts allowedHosts_;
  std::shared_ptr<RefusalLog> refusals_;
};

// True for a Host value that names this machine whatever DNS says: "localhost", a name under ".localhost",
// or an IP address literal, each with an optional ":port".
bool IsLocalHostValue(std::string_view host);

}  // namespace extension::webserver
