/*
 * Renders the current scan as the patient's text followed by its monotonic reading in seconds, or
 * "unset" before the first stored scan.
 */
#include "extension/scanner/model/scan_info.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace extension::scanner::model {

std::string String(const ScanInfo& info) {
  std::string change = "unset";
  if (info.LastChange) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(info.LastChange->time_since_epoch()).count();
    // The sign is printed apart because whole seconds can be zero: -500'000'000 ns gives
    // "m=-0.500000000".
    change = fmt::format("m={}{}.{:09}", nanoseconds < 0 ? '-' : '+', std::abs(nanoseconds / 1'000'000'000),
                         std::abs(nanoseconds % 1'000'000'000));
  }
  return fmt::format("{}, Last Change - {}", String(info.Patient), change);
}

}  // namespace extension::scanner::model
