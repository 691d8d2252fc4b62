/*
 * Renders a decoded policy as a single line of text, with both dates passed through TimeText,
 * which prints local time with its zone.
 */
#include "extension/scanner/model/patient.h"

#include <fmt/format.h>

#include <ctime>

namespace extension::scanner::model {

std::string String(const Patient& p) {
  return fmt::format(
      "Full name - {}, Gender - {}, Policy type - {}, Policy number - {}, Birth date - {}, "
      "Policy expire date - {}",
      p.FullName, p.Gender, p.PolicyType, p.PolicyNumber, TimeText(p.BirthDate), TimeText(p.PolicyExpireDate));
}

std::string TimeText(const std::optional<TimePoint>& when) {
  // An unset date, as ENP has, gives this fixed text.
  if (!when) return "0001-01-01 00:00:00 +0000 UTC";
  const std::time_t seconds = when->time_since_epoch().count();
  std::tm local{};
  // localtime_r fails when the year does not fit std::tm, so the raw count is printed.
  if (localtime_r(&seconds, &local) == nullptr) return fmt::format("{} seconds since 1970", seconds);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(text, length);
}

}  // namespace extension::scanner::model
