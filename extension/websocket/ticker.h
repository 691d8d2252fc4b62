#pragma once

#include "extension/api/clock.h"

namespace extension::websocket {

// A periodic tick on a fixed grid (start + k * period). A tick that falls due while the caller is busy is
// kept (one at most), so an overlong pass is followed at once by the next; further missed ticks are
// dropped, not made up, and the grid never shifts. Times are readings of an api::Clock.
class Ticker {
 public:
  using TimePoint = api::Clock::TimePoint;
  using Duration = api::Clock::Duration;

  Ticker(TimePoint start, Duration period);

  // When the caller, ready at `now`, takes its next tick: a grid point ahead, or `now` itself when one fell
  // due since the last call.
  TimePoint Next(TimePoint now);

 private:
  Duration period_;
  TimePoint next_;
};

}  // namespace extension::websocket
