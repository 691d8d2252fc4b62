#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "extension/api/clock.h"

namespace extension::testing_clock {

// A clock that moves only when told to; sleeping moves it to the deadline at once. Safe to use from several
// threads: the code under test reads it on its own threads while the test moves it.
class FakeClock final : public api::Clock {
 public:
  TimePoint Now() override {
    TimePoint now;
    {
      std::lock_guard lock(mutex_);
      ++reads_;
      now = now_;
    }
    read_.notify_all();
    return now;
  }
  // Calendar time moves with the monotonic time, from a fixed date.
  WallTime WallNow() override {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - START);
  }
  void SleepUntil(TimePoint deadline) override {
    {
      std::lock_guard lock(mutex_);
      now_ = std::max(now_, deadline);
    }
    // Lets a test thread run while a background task spins on this clock.
    std::this_thread::yield();
  }
  // Timers that wait on this clock look at it again every millisecond of real time, so that they see an
  // Advance at once.
  Duration RealWait(Duration left) override { return std::min<Duration>(left, std::chrono::milliseconds(1)); }
  void Advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // Sets the calendar time (a clock set forward or back), leaving the monotonic time as it is.
  void SetWallNow(WallTime time) {
    std::lock_guard lock(mutex_);
    wallStart_ = time - std::chrono::duration_cast<WallTime::duration>(now_ - START);
  }

  // How many times the clock has been read so far.
  std::uint64_t Reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Waits until the clock has been read `count` times in all. False when that takes longer than `patience`
  // (of real time: only a guard against a hang).
  bool AwaitReads(std::uint64_t count, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, patience, [&] { return reads_ >= count; });
  }
  // Waits until the clock has been read again since the call: the code under test has seen the time as it
  // is now.
  bool AwaitRead() { return AwaitReads(Reads() + 1); }

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  static constexpr TimePoint START = TimePoint(std::chrono::hours(1000));
  TimePoint now_ = START;
  WallTime wallStart_ = WallTime(std::chrono::hours(24 * 365 * 55));  // early in 2025
  std::uint64_t reads_ = 0;
};

}  // namespace extension::testing_clock
