#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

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

  // The event loop's timers (webserver::ClockTimer) sleep on real time for as long as this clock says is
  // left, which is right for a clock that flows with real time: such a clock is never asked to wake anyone,
  // and gives nothing here. A clock that moves only when told to (a test's) wakes them itself instead: it
  // calls `wake`, on the thread that moves it, once it reads `deadline` or later (at once when it already
  // does), and gives the number by which CancelWake takes the request back.
  using WakeId = std::uint64_t;
  virtual std::optional<WakeId> WakeAt([[maybe_unused]] TimePoint deadline,
                                       [[maybe_unused]] std::function<void()> wake) {
    return std::nullopt;
  }
  // After this, the wake `id` is not called (nor being called): its timer may go.
  virtual void CancelWake([[maybe_unused]] WakeId id) {}
};

// The real monotonic clock.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() override;
  WallTime WallNow() override;
  void SleepUntil(TimePoint deadline) override;
};

}  // namespace extension::api
