// The event loop's timer on the clock seam: on the fake clock it fires when the test moves the clock there,
// with no real time passing; on the real clock it fires when real time gets there.
#include "extension/webserver/clock_timer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

#include "tests/unit/fake_clock.h"

namespace extension::webserver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The loop runs on the test's own thread, only when the test says: each step does what the clock's last
// move made due, and nothing else can happen in between.
class ClockTimerTest : public testing::Test {
 protected:
  // Starts a wait until `after` from now on `timer`; `ended` gets what it gave once it has ended.
  void StartWaiting(ClockTimer& timer, api::Clock::Duration after, std::optional<bool>& ended) {
    asio::co_spawn(
        io_,
        [&timer, &ended, when = clock_.Now() + after]() -> asio::awaitable<void> {
          ended = co_await timer.WaitUntil(when);
        },
        asio::detached);
    RunLoop();
  }

  void RunLoop() {
    io_.restart();
    io_.poll();
  }

  void Advance(api::Clock::Duration by) {
    clock_.Advance(by);
    RunLoop();
  }

  testing_clock::FakeClock clock_;
  asio::io_context io_;
  ClockTimer timer_{io_.get_executor(), clock_};
  std::optional<bool> ended_;
};

TEST_F(ClockTimerTest, ADeadlineAlreadyReachedEndsAtOnce) {
  StartWaiting(timer_, 0s, ended_);
  EXPECT_EQ(ended_, true);
  EXPECT_EQ(clock_.PendingWakes(), 0u);
}

TEST_F(ClockTimerTest, FiresWhenTheClockReachesTheDeadlineNotBefore) {
  StartWaiting(timer_, 10s, ended_);
  EXPECT_FALSE(ended_);
  Advance(10s - 1ms);
  EXPECT_FALSE(ended_);
  Advance(1ms);
  EXPECT_EQ(ended_, true);
  EXPECT_EQ(clock_.PendingWakes(), 0u);
}

TEST_F(ClockTimerTest, AClockStandingStillNeverFiresIt) {
  StartWaiting(timer_, 1ms, ended_);
  for (int i = 0; i < 100; ++i) RunLoop();
  EXPECT_FALSE(ended_);
  EXPECT_EQ(clock_.PendingWakes(), 1u);
}

TEST_F(ClockTimerTest, ACancelledWaitGivesFalseAndTakesItsWakeBack) {
  StartWaiting(timer_, 1h, ended_);
  timer_.Cancel();
  EXPECT_EQ(clock_.PendingWakes(), 0u);
  RunLoop();
  EXPECT_EQ(ended_, false);
}

// The clock has reached the deadline, but the loop has not yet run the wake when the cancel comes: the
// cancel still wins, as it does over a real timer that has just expired.
TEST_F(ClockTimerTest, ACancelAfterTheDeadlineWasReachedStillWins) {
  StartWaiting(timer_, 1s, ended_);
  clock_.Advance(1s);
  timer_.Cancel();
  RunLoop();
  EXPECT_EQ(ended_, false);
}

// A new wait on the timer takes it over: the old one ends with false, the new one keeps its own deadline,
// earlier or later.
TEST_F(ClockTimerTest, ANewWaitMovesTheDeadline) {
  for (const auto moved : {5s, 20s}) {
    std::optional<bool> first;
    std::optional<bool> second;
    StartWaiting(timer_, 10s, first);
    StartWaiting(timer_, moved, second);
    EXPECT_EQ(first, false);
    Advance(moved - 1ms);
    EXPECT_FALSE(second) << moved.count();
    Advance(1ms);
    EXPECT_EQ(second, true) << moved.count();
    EXPECT_EQ(clock_.PendingWakes(), 0u);
  }
}

TEST_F(ClockTimerTest, SeveralTimersFireInTheOrderOfTheirDeadlines) {
  std::vector<int> fired;
  std::vector<std::unique_ptr<ClockTimer>> timers;
  for (const int seconds : {3, 1, 2}) {
    timers.push_back(std::make_unique<ClockTimer>(io_.get_executor(), clock_));
    asio::co_spawn(
        io_,
        [&fired, &timer = *timers.back(), seconds,
         when = clock_.Now() + std::chrono::seconds(seconds)]() -> asio::awaitable<void> {
          if (co_await timer.WaitUntil(when)) fired.push_back(seconds);
        },
        asio::detached);
  }
  RunLoop();
  Advance(1500ms);
  EXPECT_EQ(fired, std::vector<int>{1});
  Advance(10s);  // one move past both the others
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST_F(ClockTimerTest, ATimerGoneWithItsWaitLeavesNoWakeBehind) {
  {
    ClockTimer gone(io_.get_executor(), clock_);
    std::optional<bool> ended;
    StartWaiting(gone, 1s, ended);
    ASSERT_EQ(clock_.PendingWakes(), 1u);
    gone.Cancel();
    RunLoop();
  }
  EXPECT_EQ(clock_.PendingWakes(), 0u);
  Advance(1s);  // nothing left to wake
}

// On the real clock the timer sleeps on real time: no wake is asked for, and the wait ends once the clock
// says the deadline has come.
TEST(ClockTimerOnTheRealClockTest, FiresWhenRealTimeGetsThere) {
  api::SteadyClock clock;
  asio::io_context io;
  ClockTimer timer(io.get_executor(), clock);
  const auto deadline = clock.Now() + 20ms;
  std::optional<bool> ended;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ended = co_await timer.WaitUntil(deadline); }, asio::detached);
  io.run_for(5s);  // only a guard against a hang: it ends with the wait
  EXPECT_EQ(ended, true);
  EXPECT_GE(clock.Now(), deadline);
}

}  // namespace
}  // namespace extension::webserver
