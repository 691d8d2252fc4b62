/*
 * Feeds Ticker a table of schedules using computed time points, so nothing really waits. Each
 * result of Next becomes the current time, the work of that step is added, and the sum goes into
 * the next call.
 */
#include "extension/websocket/ticker.h"

#include <gtest/gtest.h>

namespace extension::websocket {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  std::vector<std::chrono::milliseconds> workAfterTick;  // how long the caller is busy after each tick
  std::vector<std::chrono::milliseconds> ticksAt;        // when each Wait returns, from the start
};

class TickerTest : public testing::TestWithParam<Case> {};

TEST_P(TickerTest, TicksOnTheGridKeepingOneMissedTick) {
  // Only distances from the start are compared, so the clock's epoch serves as well as a real
  // time.
  const Ticker::TimePoint start{};
  Ticker ticker(start, 3s);
  Ticker::TimePoint now = start;
  std::vector<std::chrono::milliseconds> ticks;
  for (const auto work : GetParam().workAfterTick) {
    const auto tick = ticker.Next(now);
    EXPECT_GE(tick, now);  // never a time already past
    now = tick;
    ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
    now += work;
  }
  EXPECT_EQ(ticks, GetParam().ticksAt);
}

// With a 3 s period, GridSurvivesOverrun works from 3000 to 7000 and misses 6000, so it ticks at
// once at 7000; 500 more end at 7500 and the next tick is 9000, not 10000. In
// FurtherMissedTicksDropped both 6000 and 9000 are missed, yet only one tick follows at 10000.
INSTANTIATE_TEST_SUITE_P(
    Cases, TickerTest,
    testing::Values(Case{"FirstTickOnePeriodAfterStart", {0ms}, {3000ms}},
                    Case{"RegularTicks", {0ms, 0ms, 0ms}, {3000ms, 6000ms, 9000ms}},
                    Case{"ShortWorkKeepsTheGrid", {1000ms, 2500ms, 0ms}, {3000ms, 6000ms, 9000ms}},
                    Case{"OverrunIsFollowedAtOnce", {4000ms, 0ms}, {3000ms, 7000ms}},
                    Case{"FurtherMissedTicksDropped", {7000ms, 0ms, 0ms}, {3000ms, 10000ms, 12000ms}},
                    Case{"OverrunEndingOnATickTakesIt", {3000ms, 0ms}, {3000ms, 6000ms}},
                    Case{"TwoOverrunsInARow", {4000ms, 4000ms, 0ms}, {3000ms, 7000ms, 11000ms}},
                    Case{"GridSurvivesOverrun", {4000ms, 500ms, 0ms}, {3000ms, 7000ms, 9000ms}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace extension::websocket
