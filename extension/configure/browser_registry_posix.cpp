#include "extension/configure/browser_registry.h"

namespace extension::configure {

// Browsers read their policies from files here (clinic-agent-configure writes those); there is no registry.
api::Result<std::string> WriteRegistryPolicies(const std::string&) {
  return api::Fail("this system has no registry for the browsers' policies");
}

void RemoveRegistryPolicies() {}

std::string RememberedChoice(const std::string&) { return {}; }

}  // namespace extension::configure
