/*
 * Checks in real time that a Deadline armed on a Watchdog runs its action when the limit runs out,
 * and not if it is destroyed first. The Watchdog is declared before its deadlines, so it outlives
 * them.
 */
#include "extension/websocket/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>

namespace extension::websocket {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogTest, ActionRunsWhenTheLimitRunsOut) {
  Watchdog watchdog;
  // Atomic because the action runs on another thread while this one polls.
  std::atomic<bool> ran = false;
  Deadline deadline(watchdog, 20ms, [&] { ran = true; });
  const auto giveUp = std::chrono::steady_clock::now() + 10s;  // generous: only a hung watchdog reaches it
  while (!ran && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(deadline.Expired());
}

TEST(WatchdogTest, ActionNeverRunsWhenDisarmedInTime) {
  Watchdog watchdog;
  std::atomic<bool> ran = false;
  {
    // Leaving the block destroys the deadline and so disarms it, long before its 10 s are over.
    Deadline deadline(watchdog, 10s, [&] { ran = true; });
    EXPECT_FALSE(deadline.Expired());
  }
  EXPECT_FALSE(ran);
}

TEST(WatchdogTest, EarlierDeadlineArmedLaterStillRunsFirst) {
  Watchdog watchdog;
  std::atomic<bool> late = false;
  std::atomic<bool> early = false;
  // Armed first with the far limit, so the watchdog must not simply wait for its oldest deadline.
  Deadline slow(watchdog, 1h, [&] { late = true; });
  Deadline fast(watchdog, 10ms, [&] { early = true; });
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (!early && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(early);
  EXPECT_FALSE(late);
  EXPECT_FALSE(slow.Expired());
}

}  // namespace
}  // namespace extension::websocket
