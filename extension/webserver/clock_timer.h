#pragma once

// Heavy: Asio. Include only from the web front's own translation units.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "extension/api/clock.h"

namespace extension::webserver {

// The one way the web front and the push channel wait: for a deadline on an api::Clock, on an event loop.
// Under it is an Asio steady timer. On a clock that flows with real time (the agent's) the steady timer
// expires when the clock says the deadline is. On a clock that moves only when told to (a test's) it waits
// without end, and the clock's wake (Clock::WakeAt), posted to the loop when a move reaches the deadline,
// cancels it; so a test that moves the clock has the timer fire with no real time passing, and a timer never
// fires while the clock stands still. Either way the clock has the last word: a wake or an expiry before the
// clock reads the deadline (a stale wake, an early one) only makes the timer look again.
// Confined to its loop, like the steady timer under it.
class ClockTimer {
 public:
  ClockTimer(const boost::asio::any_io_executor& loop, api::Clock& clock);
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // Waits until the clock reads `deadline` or later: true then. False when Cancel came first, even just
  // after the steady timer fired, or another wait on this timer began (one wait at a time).
  boost::asio::awaitable<bool> WaitUntil(api::Clock::TimePoint deadline);
  // Ends the wait in progress, which then gives false.
  void Cancel();

  const boost::asio::any_io_executor& Executor() const { return loop_; }

 private:
  struct Waiting;
  class WakeGuard;

  void Arm(api::Clock::TimePoint deadline);

  boost::asio::any_io_executor loop_;
  // Looked at by the clock's wakes on their way to the loop and by waits whose task ends with its loop,
  // either of which may come after the timer has gone.
  std::shared_ptr<Waiting> waiting_;
};

}  // namespace extension::webserver
