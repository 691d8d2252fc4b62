#pragma once

#include <map>
#include <string>
#include <vector>

namespace extension::configure {

// One list of a browser's enterprise policies in the Windows registry: a key under HKLM whose values 1, 2, ...
// hold its entries. Chrome and Edge keep each list policy so; Firefox keeps policies.json's objects as subkeys
// and its lists as such keys, so that LocalNetworkAccess's SkipDomains is LocalNetworkAccess\SkipDomains.
struct RegistryPolicyList {
  std::string key;         // under HKLM
  std::string remembered;  // the value, under the install's own key, that names the entry the install wrote
  std::string entry;       // what the list holds for the origin: the origin itself, or Firefox's host name
};

// The lists that let pages of `origin` (checked by CheckBrowserOrigin) reach the agent, with their entries for
// it: Chrome's and Edge's two lists each, and Firefox's SkipDomains. An empty origin gives empty entries.
std::vector<RegistryPolicyList> RegistryPolicyLists(const std::string& origin);

// What an install does to one list.
struct PolicyListChange {
  std::string remove;  // an entry to delete (the last install's, for its other origin), or empty
  std::string add;     // an entry to set to the wanted text, or empty
  std::string ours;    // the entry to remember as the install's own; empty when none is (IT's lists it already)
  bool operator==(const PolicyListChange&) const = default;
};

// The change that makes the list hold `wanted` (empty: nothing, at uninstall), given the list's values by name
// (`entries`, a value of another type as empty text), the entry the last install remembered as its own
// (`ours`, or empty) and what it wrote there (`before`). The install takes away only its own entry, and only
// while it still holds what the install wrote (IT may have taken it over); it adds the wanted text at the
// first number that names no value, unless some entry lists it already.
PolicyListChange PlanPolicyList(const std::map<std::string, std::string>& entries, const std::string& wanted,
                                const std::string& ours, const std::string& before);

}  // namespace extension::configure
