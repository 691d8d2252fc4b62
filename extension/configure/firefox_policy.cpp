/*
 * Adds one host to the text of a Firefox policies.json and gives the paths where such files lie
 * under a root folder. The merge works on text alone: the caller reads the file, passes the host
 * that FirefoxSkipDomain cut from the origin, and decides by the result whether to write.
 */
#include "extension/configure/firefox_policy.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "extension/text/ascii.h"

namespace extension::configure {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* POLICY = "LocalNetworkAccess";
constexpr const char* SKIP_DOMAINS = "SkipDomains";

// `parent[name]` as an object, made when missing; nullptr when it holds something else.
Json* ObjectIn(Json& parent, const char* name) {
  if (!parent.contains(name)) parent[name] = Json::object();
  // The pointer leads into the caller's tree, so edits through it land in the file's JSON.
  // ordered_json keeps members in a vector: adding another key to `parent` afterwards could move
  // the child and leave the pointer dangling.
  Json& child = parent[name];
  return child.is_object() ? &child : nullptr;
}

// Only the entries are lowered, so `host` must be lower case already, or it would match nothing
// and be added again. Entries that are not strings are passed over.
bool Lists(const Json& list, const std::string& host) {
  return std::any_of(list.begin(), list.end(), [&](const Json& entry) {
    return entry.is_string() && text::ToLowerAscii(entry.get<std::string>()) == host;
  });
}

}  // namespace

std::string FirefoxSkipDomain(const std::string& origin) {
  std::string_view host = origin;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  if (host.starts_with('[')) return std::string(host.substr(1, host.find(']') - 1));
  return std::string(host.substr(0, host.find(':')));
}

std::expected<FirefoxPolicyMerge, std::string> MergeFirefoxPolicy(const std::optional<std::string>& existing,
                                                                  const std::string& host) {
  Json file = Json::object();
  if (existing) {
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception. An empty file is such an error, while no file at all starts from an empty object.
    file = Json::parse(*existing, nullptr, false);
    if (file.is_discarded()) return std::unexpected("it is not valid JSON");
    if (!file.is_object()) return std::unexpected("it is not a JSON object");
  }
  Json* policies = ObjectIn(file, "policies");
  if (policies == nullptr) return std::unexpected("its \"policies\" is not an object");
  Json* policy = ObjectIn(*policies, POLICY);
  if (policy == nullptr) return std::unexpected(std::string("its \"") + POLICY + "\" policy is not an object");
  if (!policy->contains(SKIP_DOMAINS)) (*policy)[SKIP_DOMAINS] = Json::array();
  Json& list = (*policy)[SKIP_DOMAINS];
  if (!list.is_array()) {
    return std::unexpected(std::string("its \"") + POLICY + "\" \"" + SKIP_DOMAINS + "\" is not a list");
  }
  const bool added = !Lists(list, host);
  if (added) list.push_back(host);
  // The text is laid out afresh even when nothing was added, so its spacing may differ from the
  // file's; `added` tells whether the list changed.
  return FirefoxPolicyMerge{.text = file.dump(2) + "\n", .added = added};
}

std::filesystem::path FirefoxPolicyFile(const std::filesystem::path& root) {
  // The right side has no leading slash: an absolute path there would replace `root`.
  return root / "etc/firefox/policies/policies.json";
}

std::vector<std::filesystem::path> FirefoxDistributionPolicyFiles(const std::filesystem::path& root) {
  return {root / "usr/lib/firefox-esr/distribution/policies.json", root / "usr/lib/firefox/distribution/policies.json"};
}

}  // namespace extension::configure
