/*
 * Words at most one warning about a certificate's dates, testing for expired, then not yet valid,
 * then soon to expire.
 */
#include "extension/webserver/certificate_dates.h"

#include <fmt/chrono.h>

#include "extension/text/utc_calendar.h"

namespace extension::webserver {
namespace {

std::string Utc(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", text::UtcCalendar(time));
}

}  // namespace

std::optional<std::string> CertificateWarning(const std::string& path, const CertificateDates& dates,
                                              std::chrono::system_clock::time_point now) {
  // At exactly notAfter the certificate still counts as valid; the last test then reports it as
  // expiring in 0 days.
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
  // The expiry test above has already returned for later times, so the difference is never
  // negative here.
  if (dates.notAfter - now <= EXPIRY_NOTICE) {
    // Whole days, rounded down: 36 hours left reads "in 1 day", 23 hours "in 0 days".
    const auto days = std::chrono::floor<std::chrono::days>(dates.notAfter - now).count();
    return fmt::format("Warning: the certificate {} expires on {}, in {} day{}: replace it before then", path,
                       Utc(dates.notAfter), days, days == 1 ? "" : "s");
  }
  return std::nullopt;
}

}  // namespace extension::webserver
