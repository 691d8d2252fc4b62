#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "extension/scanner/model/oms_scan_params.h"
#include "extension/scanner/model/patient.h"
#include "extension/scanner/model/scan_info.h"

// Readable forms of the scanner's records, so that failed comparisons and traces show fields, not raw bytes.
namespace extension::scanner::model {

// Local calendar date and time with the numeric UTC offset and the zone's abbreviation, as
// "1980-05-16 00:00:00 +0300 MSK"; an unset point as the zero time "0001-01-01 00:00:00 +0000 UTC".
inline std::string TimeText(const std::optional<TimePoint>& when) {
  if (!when) return "0001-01-01 00:00:00 +0000 UTC";
  const std::time_t seconds = when->time_since_epoch().count();
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return fmt::format("{} seconds since 1970", seconds);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(text, length);
}

// One line: "Full name - ..., Gender - <number>, Policy type - ..., Policy number - ..., Birth date - <time>,
// Policy expire date - <time>".
inline void PrintTo(const Patient& p, std::ostream* out) {
  *out << fmt::format(
      "Full name - {}, Gender - {}, Policy type - {}, Policy number - {}, Birth date - {}, "
      "Policy expire date - {}",
      p.fullName, static_cast<int>(p.gender), p.policyType, p.policyNumber, TimeText(p.birthDate),
      TimeText(p.policyExpireDate));
}

// Five "Label - <number>" lines, each ending in a line feed.
inline void PrintTo(const OmsScanParams& p, std::ostream* out) {
  *out << fmt::format(
      "Full name decode type - {}\nFull name length - {}\nGender start - {}\nBirth date start - {}\n"
      "Policy expire date start - {}\n",
      static_cast<int>(p.fullNameDecodeType), p.fullNameLength, p.genderStart, p.birthDateStart,
      p.policyExpireDateStart);
}

// The patient's line, then ", Last Change - " and the time of the change on the steady clock (it has no calendar date)
// as signed seconds with nine decimals, "+1.500000000", or "unset".
inline void PrintTo(const ScanInfo& info, std::ostream* out) {
  std::string change = "unset";
  if (info.lastChange) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(info.lastChange->time_since_epoch()).count();
    change = fmt::format("{}{}.{:09}", nanoseconds < 0 ? '-' : '+', std::abs(nanoseconds / 1'000'000'000),
                         std::abs(nanoseconds % 1'000'000'000));
  }
  PrintTo(info.content, out);
  *out << ", Last Change - " << change;
}

}  // namespace extension::scanner::model
