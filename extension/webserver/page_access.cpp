#include "extension/webserver/page_access.h"

#include <utility>

namespace extension::webserver {

PageAccess::PageAccess(logger::Logger& log, api::Clock& clock, config::AllowedHosts allowedHosts, bool tls,
                       std::vector<std::string> certificateNames)
    : allowedHosts_(std::move(allowedHosts)),
      hostRule_(std::make_shared<HostRule>(allowedHosts_.AnyPage(), tls, std::move(certificateNames))),
      refusals_(std::make_shared<RefusalLog>(log, clock)) {}

bool PageAccess::OriginAllowed(const std::vector<std::string>& originValues) const {
  if (AdmitsAnyPage()) return true;
  return !originValues.empty() && AdmitsOrigin(allowedHosts_, originValues);
}

}  // namespace extension::webserver
