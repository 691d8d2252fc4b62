#pragma once

#include <optional>
#include <string>

#include "extension/api/clock.h"
#include "extension/scanner/model/patient.h"

namespace extension::scanner::model {

// The current scan: the last barcode that decoded, and when it was stored.
struct ScanInfo {
  model::Patient Patient;                           // content of the last barcode that decoded without error
  std::optional<api::Clock::TimePoint> LastChange;  // monotonic reading when Patient was stored; unset at start

  bool operator==(const ScanInfo&) const = default;
};

// "%s, Last Change - %s": the patient's text and the monotonic reading of LastChange as "m=+1.500000000"
// (the reading has no calendar date), or "unset".
std::string String(const ScanInfo& info);

}  // namespace extension::scanner::model
