#pragma once

#include <chrono>

namespace extension::api {

// Monotonic time behind an interface, so that windows, gaps and ticks can be tested without waiting.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void SleepUntil(TimePoint deadline) = 0;
  void SleepFor(Duration duration) { SleepUntil(Now() + duration); }
};

// The real monotonic clock.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() override;
  void SleepUntil(TimePoint deadline) override;
};

}  // namespace extension::api
