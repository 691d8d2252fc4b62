#pragma once

#include <string>

#include "extension/api/error.h"

namespace extension::configure {

// Where installs and clinic_agent_configure remember, under HKLM, what decides a later run: the MSI's choices,
// the browser origin whose policies were written, and the entry each policy list got for it.
inline constexpr const char* CHOICES_KEY = "SOFTWARE\\Clinic Agent";

// Windows only. Writes the browsers' policies for `origin` into this machine's registry: each list of
// RegistryPolicyLists changed as PlanPolicyList decides, the entries written and the origin remembered under
// CHOICES_KEY, so that a later run (or the uninstall) takes away that entry alone. Gives what each list got, for
// the log or the report.
api::Result<std::string> WriteRegistryPolicies(const std::string& origin);

// Windows only. Takes away the policy entries WriteRegistryPolicies wrote, unless someone has changed them since,
// and what it remembered.
void RemoveRegistryPolicies();

// Windows only (empty elsewhere). The value `name` under CHOICES_KEY (an install's remembered choice), or empty.
std::string RememberedChoice(const std::string& name);

}  // namespace extension::configure
