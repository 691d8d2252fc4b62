#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace extension::configure {

// Firefox guards a public page's requests to this machine with its Local Network Access checks; its enterprise
// policy LocalNetworkAccess exempts the pages of the hosts in its list SkipDomains. The list takes host names,
// not origins: the host of a checked origin (CheckBrowserOrigin), without scheme or port, and an IPv6 address
// without its brackets.
std::string FirefoxSkipDomain(const std::string& origin);

// policies.json after the merge: its text, and whether the host was added (false: the list had it already).
struct FirefoxPolicyMerge {
  std::string text;
  bool added = false;
};

// The system's policies.json (`existing`: its text, or nothing when there is no file) with `host` in
// policies.LocalNetworkAccess.SkipDomains, added when missing; every other policy and key stays as it was, in
// its order. A file that is not JSON, or whose policies do not have the shape Firefox reads, is not merged:
// the error says why, for the file to be left alone.
std::expected<FirefoxPolicyMerge, std::string> MergeFirefoxPolicy(const std::optional<std::string>& existing,
                                                                  const std::string& host);

// Where every Firefox on the machine reads its enterprise policies on Linux, under `root` ("/" on a
// workstation). When this file exists, Firefox reads no other.
std::filesystem::path FirefoxPolicyFile(const std::filesystem::path& root);

// The installations' own policies.json (their distribution folders, Debian's firefox-esr first), which Firefox
// reads only while FirefoxPolicyFile does not exist: the first of them that exists is where a new
// FirefoxPolicyFile starts from, so that its policies stay in force.
std::vector<std::filesystem::path> FirefoxDistributionPolicyFiles(const std::filesystem::path& root);

}  // namespace extension::configure
