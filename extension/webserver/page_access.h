#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extension/webserver/allowed_hosts.h"
#include "extension/webserver/host_rule.h"
#include "extension/webserver/refusal_log.h"

namespace extension::webserver {

// Which browser pages may read the record, on the polling endpoints and the push channel alike. With allowed
// hosts "*" every page may, as the agent has always allowed; with a list, only pages whose origin's host is
// listed, and every request must be addressed to a name of this agent (HostRule) so that a page on a rebound
// DNS name cannot pass for a local one.
class PageAccess {
 public:
  // `allowedHosts` as configured ("*" alone for any page); `tls` when serving HTTPS, under
  // the certificate's `certificateNames` (or those given later to ServeCertificateNames). Refusals are told
  // to `log`, once a minute each on `clock`, which must outlive every copy.
  PageAccess(logger::Logger& log, api::Clock& clock, config::AllowedHosts allowedHosts = config::AllowedHosts(),
             bool tls = false, std::vector<std::string> certificateNames = {});

  // True for "*": answers carry "Access-Control-Allow-Origin: *" and no request is refused.
  bool AdmitsAnyPage() const { return allowedHosts_.AnyPage(); }
  // The Host rule on a request's target and Host field lines.
  HostCheck CheckHost(std::string_view target, const std::vector<std::string>& hostValues) const {
    return hostRule_->Check(target, hostValues);
  }
  // The names of the certificate the server loaded, for every copy of this access. Called at most once,
  // before the server's threads run; only read afterwards.
  void ServeCertificateNames(std::vector<std::string> names) { hostRule_->SetCertificateNames(std::move(names)); }
  const config::AllowedHosts& Hosts() const { return allowedHosts_; }
  const HostRule& HostNames() const { return *hostRule_; }
  // True when the first Origin value names a page on a listed host. An origin without a host ("null", as
  // sandboxed frames and local files send) is never allowed. Needs at least one value.
  bool OriginAllowed(const std::vector<std::string>& originValues) const;
  // Where refusals are told; shared by every copy of this access.
  RefusalLog& Refusals() const { return *refusals_; }
  std::shared_ptr<RefusalLog> SharedRefusals() const { return refusals_; }

 private:
  config::AllowedHosts allowedHosts_;
  std::shared_ptr<HostRule> hostRule_;  // shared by every copy; see ServeCertificateNames
  std::shared_ptr<RefusalLog> refusals_;
};

}  // namespace extension::webserver
