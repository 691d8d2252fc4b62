#include "extension/webserver/certificate_dates.h"

#include <gtest/gtest.h>

namespace extension::webserver {
namespace {

using namespace std::chrono;

const system_clock::time_point NOW = sys_days{year{2026} / 12 / 16} + 12h;

struct DatesCase {
  const char* name;
  system_clock::time_point notBefore;
  system_clock::time_point notAfter;
  std::optional<std::string> warning;
};

class CertificateWarningTest : public testing::TestWithParam<DatesCase> {};

TEST_P(CertificateWarningTest, SaysWhatBrowsersWillMakeOfIt) {
  EXPECT_EQ(CertificateWarning("cert.pem", {GetParam().notBefore, GetParam().notAfter}, NOW), GetParam().warning);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateWarningTest,
    testing::Values(
        DatesCase{"Valid", NOW - days(300), NOW + days(65), std::nullopt},
        DatesCase{"ExactlyThirtyOneDaysLeft", NOW - days(1), NOW + days(31), std::nullopt},
        DatesCase{"ExpiresInTenDays", NOW - days(300), NOW + days(10) + 1h,
                  "Warning: the certificate cert.pem expires on 2026-12-26 13:00:00 UTC, in 10 days: replace it "
                  "before then"},
        DatesCase{"ExpiresToday", NOW - days(300), NOW + 2h,
                  "Warning: the certificate cert.pem expires on 2026-12-16 14:00:00 UTC, in 0 days: replace it "
                  "before then"},
        DatesCase{"Expired", NOW - days(300), NOW - 1s,
                  "Warning: the certificate cert.pem expired on 2026-12-16 11:59:59 UTC: browsers refuse this "
                  "agent's HTTPS until it is replaced"},
        DatesCase{"NotYetValid", NOW + days(2), NOW + days(400),
                  "Warning: the certificate cert.pem is not valid before 2026-12-18 12:00:00 UTC: browsers refuse "
                  "this agent's HTTPS until then (or the clock is wrong)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace extension::webserver
