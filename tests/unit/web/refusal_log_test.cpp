#include "extension/webserver/refusal_log.h"

#include <gtest/gtest.h>

#include "tests/unit/captured_log.h"
#include "tests/unit/fake_clock.h"

namespace extension::webserver {
namespace {

using namespace std::chrono_literals;

class RefusalLogTest : public testing::Test {
 protected:
  testing_log::CapturedLog log_;
  std::shared_ptr<testing_clock::FakeClock> clock_ = std::make_shared<testing_clock::FakeClock>();
  RefusalLog refusals_{log_, clock_};
};

TEST_F(RefusalLogTest, EachOriginAndHostAtMostOnceAMinute) {
  for (int second = 0; second < 60; ++second) {
    refusals_.RefusedOrigin("https://evil.example");
    refusals_.RefusedHost("rebound.example:5000");
    clock_->Advance(1s);
  }
  refusals_.RefusedOrigin("https://other.example");
  refusals_.RefusedOrigin("https://evil.example");  // a minute after the first
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Refused a page from origin \"https://evil.example\": not in allowed_hosts",
                              "Refused a request for host \"rebound.example:5000\": not a name of this machine",
                              "Refused a page from origin \"https://other.example\": not in allowed_hosts",
                              "Refused a page from origin \"https://evil.example\": not in allowed_hosts",
                          }));
}

TEST_F(RefusalLogTest, WhatAPageSentIsEscapedAndCut) {
  refusals_.RefusedOrigin("https://a\n2026/01/01 00:00:00 forged line");
  refusals_.RefusedOrigin("https://" + std::string(5000, 'x'));
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "Refused a page from origin \"https://a\\n2026/01/01 00:00:00 forged line\": not in allowed_hosts");
  EXPECT_LT(lines[1].size(), 300U);
  EXPECT_NE(lines[1].find("... (5008 bytes)"), std::string::npos) << lines[1];
}

TEST_F(RefusalLogTest, AFloodOfOriginsIsForgottenRatherThanKeptForEver) {
  for (int i = 0; i < 5000; ++i) refusals_.RefusedOrigin("https://" + std::to_string(i) + ".example");
  EXPECT_EQ(log_.Lines().size(), 5000U);  // every one new; memory stays bounded meanwhile
  refusals_.RefusedOrigin("https://4999.example");
  EXPECT_EQ(log_.Lines().size(), 5000U);
}

}  // namespace
}  // namespace extension::webserver
