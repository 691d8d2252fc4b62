#pragma once

#include <optional>

#include "extension/api/clock.h"
#include "extension/scanner/model/patient.h"

namespace extension::scanner::model {

// The current scan: the last barcode that decoded, and when it was stored.
struct ScanInfo {
  model::Patient content;                           // content of the last barcode that decoded without error
  std::optional<api::Clock::TimePoint> lastChange;  // monotonic reading when it was stored; unset at start

  bool operator==(const ScanInfo&) const = default;
};

}  // namespace extension::scanner::model
