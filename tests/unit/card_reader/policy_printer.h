#pragma once

#include <ostream>

#include "extension/model/policy.h"

namespace extension::model {

// Lets failed comparisons show records field by field instead of as raw bytes.
inline void PrintTo(const Policy& policy, std::ostream* out) { *out << "\n" << String(policy); }

}  // namespace extension::model
