/*
 * Checks the conversion from a time point to UTC calendar fields and back. Each case in the table
 * runs twice: once against gmtime_r, once as a round trip through UtcTimeOf. A last test fixes the
 * text layout of an HTTP date made from the fields.
 */
#include "extension/text/utc_calendar.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

namespace extension::text {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

struct CalendarCase {
  const char* name;
  std::chrono::system_clock::time_point time;
};

class UtcCalendarTest : public testing::TestWithParam<CalendarCase> {};

// The C library's gmtime is the reference for every field, the weekday and the day of the year included.
TEST_P(UtcCalendarTest, HasTheFieldsGmtimeGives) {
  // Rounds down before converting, which matters before 1970: half a second before the epoch
  // floors to -1, which is 23:59:59 on 31 December, while cutting towards zero would give 0, the
  // next day.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(GetParam().time));
  std::tm expected{};
  ASSERT_NE(gmtime_r(&seconds, &expected), nullptr);
  const std::tm fields = UtcCalendar(GetParam().time);
  // The layout covers the date, time and weekday; the day of the year is not part of it and is
  // appended by hand.
  EXPECT_EQ(fmt::format("{:%a, %d %b %Y %H:%M:%S} {}", fields, fields.tm_yday),
            fmt::format("{:%a, %d %b %Y %H:%M:%S} {}", expected, expected.tm_yday));
}

TEST_P(UtcCalendarTest, GivesTheTimeBackToTheSecond) {
  // The fraction is lost in the fields, so the expected value is floored too: 23:59:59.999 comes
  // back as 23:59:59 of the same day.
  EXPECT_EQ(UtcTimeOf(UtcCalendar(GetParam().time)), std::chrono::floor<std::chrono::seconds>(GetParam().time));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UtcCalendarTest,
    testing::Values(CalendarCase{"Epoch", sys_days{}},
                    CalendarCase{"LastMillisecondOfALeapDay", sys_days{2024y / 2 / 29} + 24h - 1ms},
                    CalendarCase{"DayAfterALeapDay", sys_days{2000y / 3 / 1} + 12h + 34min + 56s},
                    CalendarCase{"LastSecondOfTheYear", sys_days{2026y / 12 / 31} + 24h - 1s},
                    CalendarCase{"BeforeTheEpoch", sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms},
                    CalendarCase{"FarAhead", sys_days{2200y / 12 / 31} + 24h - 1s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UtcCalendarTest, MakesTheHttpDateLayout) {
  EXPECT_EQ(fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", UtcCalendar(sys_days{2026y / 12 / 15} + 20h + 24min + 12s)),
            "Tue, 15 Dec 2026 20:24:12 GMT");
}

}  // namespace
}  // namespace extension::text
