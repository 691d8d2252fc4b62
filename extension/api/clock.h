#pragma once

#include <chrono>

namespace extension::api {

// Time behind an interface, so that windows, gaps, ticks, deadlines and dated lines can be tested without
// waiting: monotonic time for every timer, and the calendar time that log lines and certificate dates need.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual WallTime WallNow() = 0;
  virtual void SleepUntil(TimePoint deadline) = 0;
  void SleepFor(Duration duration) { SleepUntil(Now() + duration); }
  // How long a timer of real time may sleep, with `left` to go until a deadline on this clock, before the
  // clock is read again. This clock and real time flow together, so by default the whole of it; a clock
  // that moves only when told to (a test's) is looked at again soon instead.
  virtual Duration RealWait(Duration left) { return left; }
};

// The real monotonic clock.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() override;
  WallTime WallNow() override;
  void SleepUntil(TimePoint deadline) override;
};

}  // namespace extension::api
