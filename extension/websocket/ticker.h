#pragma once

#include "extension/api/clock.h"

namespace extension::websocket {

// A periodic tick on a fixed grid (start + k * period). A tick that falls due while the caller is busy is
// kept (one at most), so an overlong pass is followed at once by the next; further missed ticks are
// dropped, not made up, and the grid never shifts.
class Ticker {
 public:
  Ticker(api::Clock& clock, api::Clock::Duration period);

  // Returns at the next tick, or at once when one fell due since the last call.
  void Wait();

 private:
  api::Clock& clock_;
  api::Clock::Duration period_;
  api::Clock::TimePoint next_;
};

}  // namespace extension::websocket
