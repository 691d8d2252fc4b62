#include "extension/webserver/certificate_dates.h"

#include <fmt/format.h>

namespace extension::webserver {
namespace {

std::string Utc(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(seconds - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace

std::optional<std::string> CertificateWarning(const std::string& path, const CertificateDates& dates,
                                              std::chrono::system_clock::time_point now) {
  if (now > dates.notAfter) {
    return fmt::format(
        "Warning: the certificate {} expired on {}: browsers refuse this agent's HTTPS until it is "
        "replaced",
        path, Utc(dates.notAfter));
  }
  if (now < dates.notBefore) {
    return fmt::format(
        "Warning: the certificate {} is not valid before {}: browsers refuse this agent's HTTPS until "
        "then (or the clock is wrong)",
        path, Utc(dates.notBefore));
  }
  if (dates.notAfter - now <= EXPIRY_NOTICE) {
    const auto days = std::chrono::floor<std::chrono::days>(dates.notAfter - now).count();
    return fmt::format("Warning: the certificate {} expires on {}, in {} day{}: replace it before then", path,
                       Utc(dates.notAfter), days, days == 1 ? "" : "s");
  }
  return std::nullopt;
}

}  // namespace extension::webserver
