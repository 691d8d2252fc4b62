/*
 * Works out, without touching the registry, which policy lists admit an origin and what must
 * change in one list. PlanPolicyList is given a list's present values and only describes the
 * change, which its caller has to carry out.
 */
#include "extension/configure/registry_policy.h"

#include <algorithm>

#include "extension/configure/firefox_policy.h"

namespace extension::configure {

std::vector<RegistryPolicyList> RegistryPolicyLists(const std::string& origin) {
  const std::string host = origin.empty() ? "" : FirefoxSkipDomain(origin);
  return {
      {"SOFTWARE\\Policies\\Google\\Chrome\\LocalNetworkAccessAllowedForUrls",
       "Chrome LocalNetworkAccessAllowedForUrls", origin},
      {"SOFTWARE\\Policies\\Google\\Chrome\\LoopbackNetworkAllowedForUrls", "Chrome LoopbackNetworkAllowedForUrls",
       origin},
      {"SOFTWARE\\Policies\\Microsoft\\Edge\\LocalNetworkAccessAllowedForUrls", "Edge LocalNetworkAccessAllowedForUrls",
       origin},
      {"SOFTWARE\\Policies\\Microsoft\\Edge\\LoopbackNetworkAllowedForUrls", "Edge LoopbackNetworkAllowedForUrls",
       origin},
      {"SOFTWARE\\Policies\\Mozilla\\Firefox\\LocalNetworkAccess\\SkipDomains",
       "Firefox LocalNetworkAccess SkipDomains", host},
  };
}

PolicyListChange PlanPolicyList(const std::map<std::string, std::string>& entries, const std::string& wanted,
                                const std::string& ours, const std::string& before) {
  auto left = entries;
  PolicyListChange change;
  // The test for an empty name matters because a registry key's default value has an empty name
  // and must not pass for the install's own entry.
  if (const auto found = left.find(ours); !ours.empty() && found != left.end()) {
    if (found->second == wanted) {
      change.ours = ours;  // still the install's, and as wanted
    } else if (found->second == before) {
      change.remove = ours;
      // Erasing it from the copy frees its number: with "1" holding the old origin, both remove
      // and add become "1", so the deletion must be carried out before the new value is set.
      left.erase(found);
    }
  }
  if (wanted.empty() || !change.ours.empty()) return change;
  const bool listed = std::any_of(left.begin(), left.end(), [&](const auto& entry) { return entry.second == wanted; });
  // Another entry already holds the text, so ours stays empty and a later uninstall leaves that
  // entry alone.
  if (listed) return change;
  // The first number that names no value: a number IT uses, for whatever, is not free.
  for (unsigned long number = 1;; ++number) {
    // With "1" and "3" taken, this picks "2".
    if (!left.contains(std::to_string(number))) {
      change.add = change.ours = std::to_string(number);
      return change;
    }
  }
}

}  // namespace extension::configure
