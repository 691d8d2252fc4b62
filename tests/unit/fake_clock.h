#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "extension/api/clock.h"

namespace extension::testing_clock {

// A clock that moves only when told to; sleeping moves it to the deadline at once, and every move wakes the
// timers whose deadline it reaches, in the order of their deadlines, before Advance or SleepUntil returns.
// Safe to use from several threads: the code under test reads it on its own threads while the test moves it.
class FakeClock final : public api::Clock {
 public:
  TimePoint Now() override { return Time(); }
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
    WakeTheDue();
    // Lets a test thread run while a background task spins on this clock.
    std::this_thread::yield();
  }
  // Gives how many timers the move woke.
  std::size_t Advance(Duration by) {
    {
      std::lock_guard lock(mutex_);
      now_ += by;
    }
    return WakeTheDue();
  }

  // A wake is called with the wakes' lock held, so that once CancelWake has returned it is not running: it
  // may post to an event loop, not call back into the clock's wakes.
  std::optional<WakeId> WakeAt(TimePoint deadline, std::function<void()> wake) override {
    std::lock_guard lock(wakesMutex_);
    const WakeId id = ++lastWake_;
    if (deadline <= Time()) {
      wake();
    } else {
      wakes_.emplace(id, Wake{deadline, std::move(wake)});
    }
    wakesChanged_.notify_all();
    return id;
  }
  void CancelWake(WakeId id) override {
    std::lock_guard lock(wakesMutex_);
    wakes_.erase(id);
  }
  // How many wakes wait for the clock to move: a timer on it that has not fired yet.
  std::size_t PendingWakes() {
    std::lock_guard lock(wakesMutex_);
    return wakes_.size();
  }
  // Waits until `count` wakes have been asked for in all since the clock was made: the code under test has
  // set its timers again. False when that takes longer than `patience` (of real time: a guard against a hang).
  bool AwaitWakesAskedFor(WakeId count, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    std::unique_lock lock(wakesMutex_);
    return wakesChanged_.wait_for(lock, patience, [&] { return lastWake_ >= count; });
  }
  // Waits until `count` timers wait for the clock to read `deadline` exactly. False after `patience`, as in
  // AwaitWakesAskedFor.
  bool AwaitWakesAt(TimePoint deadline, std::size_t count,
                    std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    std::unique_lock lock(wakesMutex_);
    return wakesChanged_.wait_for(lock, patience, [&] {
      return static_cast<std::size_t>(std::count_if(wakes_.begin(), wakes_.end(), [&](const auto& entry) {
               return entry.second.deadline == deadline;
             })) >= count;
    });
  }
  WakeId WakesAskedFor() {
    std::lock_guard lock(wakesMutex_);
    return lastWake_;
  }
  // Sets the calendar time (a clock set forward or back), leaving the monotonic time as it is.
  void SetWallNow(WallTime time) {
    std::lock_guard lock(mutex_);
    wallStart_ = time - std::chrono::duration_cast<WallTime::duration>(now_ - START);
  }

 private:
  struct Wake {
    TimePoint deadline;
    std::function<void()> wake;
  };

  TimePoint Time() {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Calls the wakes that the time has reached, the earliest deadline first (in the order asked for on a tie).
  std::size_t WakeTheDue() {
    std::lock_guard lock(wakesMutex_);
    const auto now = Time();
    std::vector<std::pair<TimePoint, WakeId>> due;
    for (const auto& [id, wake] : wakes_) {
      if (wake.deadline <= now) due.emplace_back(wake.deadline, id);
    }
    std::sort(due.begin(), due.end());
    for (const auto& entry : due) {
      auto node = wakes_.extract(entry.second);
      node.mapped().wake();
    }
    return due.size();
  }

  std::mutex wakesMutex_;  // taken before mutex_, never after
  std::condition_variable wakesChanged_;
  std::map<WakeId, Wake> wakes_;
  WakeId lastWake_ = 0;
  std::mutex mutex_;
  static constexpr TimePoint START = TimePoint(std::chrono::hours(1000));
  TimePoint now_ = START;
  WallTime wallStart_ = WallTime(std::chrono::hours(24 * 365 * 55));  // early in 2025
};

}  // namespace extension::testing_clock
