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
};

// The real monotonic clock.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() override;
  WallTime WallNow() override;
  void SleepUntil(TimePoint deadline) override;
};

}  // namespace extension::api
