#pragma once

#include <chrono>

namespace extension::websocket {

// A periodic tick on a fixed grid (start + k * period). A tick that falls due while the caller is busy is
// kept (one at most), so an overlong pass is followed at once by the next; further missed ticks are
// dropped, not made up, and the grid never shifts.
class Ticker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  Ticker(TimePoint start, Duration period);

  // When the caller, ready at `now`, takes its next tick: a grid point ahead, or `now` itself when one fell
  // due since the last call.
  TimePoint Next(TimePoint now);

 private:
  Duration period_;
  TimePoint next_;
};

}  // namespace extension::websocket
