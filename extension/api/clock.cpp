/*
 * Real time from the standard clocks: timers run on the monotonic one, which changes to the
 * calendar time never move.
 */
#include "extension/api/clock.h"

#include <thread>

namespace extension::api {

Clock::TimePoint SteadyClock::Now() { return std::chrono::steady_clock::now(); }

Clock::WallTime SteadyClock::WallNow() { return std::chrono::system_clock::now(); }

void SteadyClock::SleepUntil(TimePoint deadline) { std::this_thread::sleep_until(deadline); }

}  // namespace extension::api
