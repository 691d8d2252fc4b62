/*
 * Steps a RoomLog through simulated seconds on a fake clock and reads the captured lines, so that
 * both the moment of each line and the sums in it can be checked exactly.
 */
#include "extension/webserver/room_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/captured_log.h"
#include "tests/unit/fake_clock.h"

namespace extension::webserver {
namespace {

using namespace std::chrono_literals;
using Counts = ConnectionTable::RoomCounts;

class RoomLogTest : public testing::Test {
 protected:
  // Members are built in the order declared, and room_ takes the clock and the log, so both stand
  // before it.
  std::shared_ptr<testing_clock::FakeClock> clock_ = std::make_shared<testing_clock::FakeClock>();
  testing_log::CapturedLog log_;
  RoomLog room_{log_, *clock_, 4096};
};

TEST_F(RoomLogTest, SaysNothingWhileNothingIsClosedOrRefused) {
  // Two full minutes of zero counts: a minute running out is no reason for a line by itself.
  for (int second = 0; second < 120; ++second, clock_->Advance(1s)) room_.Note({});
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RoomLogTest, SaysTheFirstAtOnceThenSumsUpAMinuteAtATime) {
  room_.Note({.closed = 3, .refused = 1});
  for (int second = 1; second < 60; ++second) {  // a flood going on: every second more
    clock_->Advance(1s);
    room_.Note({.closed = 10, .refused = 2});
  }
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "Connections: 3 closed to make room and 1 refused in the last minute (ceiling 4096)"});
  // Second 60 completes the minute, and the next call's own counts join the sum: 59 * 10 + 10 =
  // 600 closed and 59 * 2 = 118 refused. The 3 and 1 already told are not counted again.
  clock_->Advance(1s);
  room_.Note({.closed = 10});
  EXPECT_EQ(log_.Lines().back(),
            "Connections: 600 closed to make room and 118 refused in the last minute (ceiling 4096)");
  clock_->Advance(10min);  // quiet since: the next event is told at once
  room_.Note({.refused = 1});
  EXPECT_EQ(log_.Lines().size(), 3u);
  EXPECT_EQ(log_.Lines().back(), "Connections: 0 closed to make room and 1 refused in the last minute (ceiling 4096)");
}

}  // namespace
}  // namespace extension::webserver
