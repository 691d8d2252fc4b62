#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace extension::webserver {

// When a certificate may be used.
struct CertificateDates {
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};

// How long ahead an expiry is announced.
inline constexpr auto EXPIRY_NOTICE = std::chrono::days(30);

// A warning for the log when the certificate at `path` is not (or soon no longer) one browsers accept at
// `now`: expired, not yet valid, or expiring within EXPIRY_NOTICE. Nothing for a certificate in good time.
std::optional<std::string> CertificateWarning(const std::string& path, const CertificateDates& dates,
                                              std::chrono::system_clock::time_point now);

}  // namespace extension::webserver
