/*
 * Checks that RefusalLog keeps the log readable while refused requests and page errors pour in.
 * Refused origins, refused hosts and lines given to Print share one allowance of LINES_PER_MINUTE;
 * what exceeds it is counted, and the count is written once the minute is over, by the next line
 * or by Flush. A repeated origin or host is dropped before it reaches that allowance. Time comes
 * from a fake clock, so minutes pass only when a test advances it.
 */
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
  // Declared last because it is initialised from the log and the clock, and members are
  // initialised in the order of their declaration.
  RefusalLog refusals_{log_, *clock_};
};

// The loop refuses the same two names at seconds 0 to 59 and leaves the clock at 60. Repeats must
// not renew the wait: if they did, the origin last refused at second 59 would still be silent at
// 60, and the fourth line would be missing.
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
  // The line break has to come out as the two characters \n, or a page could write what looks like
  // a separate log entry.
  refusals_.RefusedOrigin("https://a\n2026/01/01 00:00:00 forged line");
  refusals_.RefusedOrigin("https://" + std::string(5000, 'x'));
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "Refused a page from origin \"https://a\\n2026/01/01 00:00:00 forged line\": not in allowed_hosts");
  EXPECT_LT(lines[1].size(), 300U);
  EXPECT_NE(lines[1].find("... (5008 bytes)"), std::string::npos) << lines[1];
}

// The spacing is a whole number of seconds, rounded down, so LINES_PER_MINUTE has to divide 60
// evenly for the loop to keep within the allowance.
TEST_F(RefusalLogTest, AFloodOfOriginsIsForgottenRatherThanKeptForEver) {
  // As many a minute as the log takes, each one new: every one logged, and memory stays bounded meanwhile.
  constexpr auto SPACING = std::chrono::seconds(60) / RefusalLog::LINES_PER_MINUTE;
  for (int i = 0; i < 5000; ++i) {
    refusals_.RefusedOrigin("https://" + std::to_string(i) + ".example");
    clock_->Advance(SPACING);
  }
  EXPECT_EQ(log_.Lines().size(), 5000U);
  // Forgetting old origins must not lose recent ones: these two were logged one and two spacings
  // ago, so they add no line.
  refusals_.RefusedOrigin("https://4999.example");  // said a moment ago
  refusals_.RefusedOrigin("https://4998.example");
  EXPECT_EQ(log_.Lines().size(), 5000U);
}

// Three different lines every 25 ms, 2000 times over, make 6000 in 50 seconds. All but the first
// LINES_PER_MINUTE are counted, hence 3 * 2000 less that number in the summary.
TEST_F(RefusalLogTest, AFloodOfNewNamesGetsAFewLinesAMinuteThenTheirCount) {
  for (int i = 0; i < 2000; ++i) {
    refusals_.RefusedOrigin("http://evil" + std::to_string(i) + ".example");
    refusals_.RefusedHost("evil" + std::to_string(i) + ".example");
    refusals_.Print("Websocket message read error: \"" + std::to_string(i) + "\"");
    clock_->Advance(25ms);
  }
  // 50 s of it: the first lines, shared by refusals and page errors, and nothing more yet.
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(RefusalLog::LINES_PER_MINUTE));
  EXPECT_EQ(lines[0], "Refused a page from origin \"http://evil0.example\": not in allowed_hosts");
  EXPECT_EQ(lines[1], "Refused a request for host \"evil0.example\": not a name of this machine");
  EXPECT_EQ(lines[2], "Websocket message read error: \"0\"");
  refusals_.Flush();
  EXPECT_EQ(log_.Lines().size(), lines.size());  // the minute is not over
  clock_->Advance(10s);
  // Now 60 seconds after the first line, so this refusal opens a new minute: the count of the old
  // one is written first, then the refusal itself, which makes two lines more.
  refusals_.RefusedOrigin("http://late.example");
  lines = log_.Lines();
  ASSERT_EQ(lines.size(), RefusalLog::LINES_PER_MINUTE + 2U);
  EXPECT_EQ(lines[RefusalLog::LINES_PER_MINUTE], "... " + std::to_string(3 * 2000 - RefusalLog::LINES_PER_MINUTE) +
                                                     " more refused requests and page errors not logged in one minute");
  EXPECT_EQ(lines.back(), "Refused a page from origin \"http://late.example\": not in allowed_hosts");
}

TEST_F(RefusalLogTest, TheCountComesOnceTheMinuteIsOverWithoutAnotherRefusal) {
  // The loop runs to LINES_PER_MINUTE inclusive, one line more than fits, so the count is 1.
  for (int i = 0; i <= RefusalLog::LINES_PER_MINUTE; ++i) refusals_.Print("line " + std::to_string(i));
  clock_->Advance(59s);
  refusals_.Flush();
  EXPECT_EQ(log_.Lines().size(), static_cast<std::size_t>(RefusalLog::LINES_PER_MINUTE));
  clock_->Advance(1s);
  refusals_.Flush();
  // The second call adds nothing, because the count is cleared once it has been written.
  refusals_.Flush();
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), RefusalLog::LINES_PER_MINUTE + 1U);
  EXPECT_EQ(lines.back(), "... 1 more refused requests and page errors not logged in one minute");
}

// One line is logged and the other 99 vanish: had they been counted, Flush after the minute would
// add a summary line.
TEST_F(RefusalLogTest, RepeatsOfOneOriginAreNeitherLoggedNorCounted) {
  for (int i = 0; i < 100; ++i) refusals_.RefusedOrigin("https://evil.example");
  clock_->Advance(1min);
  refusals_.Flush();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Refused a page from origin \"https://evil.example\": not in allowed_hosts",
                          }));
}

}  // namespace
}  // namespace extension::webserver
