// The channel's waits: a real timer wakes them, the injected clock says whether the time has come.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "extension/websocket/page.h"
#include "tests/unit/fake_clock.h"

namespace extension::websocket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class WaitUntilTest : public testing::Test {
 protected:
  // Starts a wait until `after` from now on a loop of its own thread, which runs until the wait ends; gives
  // how often the clock had been read before. `done` is set once the wait has ended, `reached` to what it gave.
  // With `stoppable`, the wait also watches `stopped`.
  std::uint64_t StartWaiting(api::Clock::Duration after, bool stoppable = false) {
    const auto when = clock_->Now() + after;
    const auto reads = clock_->Reads();
    asio::co_spawn(
        io_,
        [this, when, stoppable]() -> asio::awaitable<void> {
          reached_ = co_await WaitUntil(timer_, *clock_, when, stoppable ? &stopped_ : nullptr);
          done_ = true;
        },
        asio::detached);
    loop_ = std::thread([this] { io_.run(); });
    return reads;
  }

  // Cancels the wait, again and again on the loop until it has ended: on this clock the timer fires every
  // millisecond of real time, and a cancel that comes after it fired but before the wait woke up misses it
  // (the wait then takes the timer again, and the next cancel finds it there).
  void Cancel() {
    asio::post(io_, [this] {
      timer_.cancel();
      if (!done_) Cancel();
    });
  }

  void TearDown() override {
    if (!loop_.joinable()) return;
    Cancel();  // a test that failed half-way leaves no wait behind
    loop_.join();
  }

  std::shared_ptr<testing_clock::FakeClock> clock_ = std::make_shared<testing_clock::FakeClock>();
  asio::io_context io_;
  asio::steady_timer timer_{io_};
  std::thread loop_;
  std::atomic<bool> done_ = false;
  std::atomic<bool> reached_ = false;
  bool stopped_ = false;  // on the loop's thread
};

TEST_F(WaitUntilTest, ATimeAlreadyReachedEndsAtOnce) {
  StartWaiting(0s);
  loop_.join();
  EXPECT_TRUE(done_);
  EXPECT_TRUE(reached_);
}

TEST_F(WaitUntilTest, AWakeBeforeTheClockGetsThereWaitsAgain) {
  const auto reads = StartWaiting(1ms);
  ASSERT_TRUE(clock_->AwaitReads(reads + 2));  // on the way in, and after the timer's first wake
  EXPECT_FALSE(done_);                         // the clock has not moved: a wake is no tick
  clock_->Advance(1ms);
  loop_.join();
  EXPECT_TRUE(done_);
  EXPECT_TRUE(reached_);
}

TEST_F(WaitUntilTest, ACancelledWaitSaysSo) {
  const auto reads = StartWaiting(1h);
  ASSERT_TRUE(clock_->AwaitReads(reads + 1));
  Cancel();
  loop_.join();
  EXPECT_TRUE(done_);
  EXPECT_FALSE(reached_);
}

// A page closing sets its flag and cancels its timer; a timer that has just fired misses the cancel, and the
// flag still ends the wait, with the clock standing still.
TEST_F(WaitUntilTest, AWaitWhoseStopFlagIsSetEndsWithoutACancel) {
  const auto reads = StartWaiting(1h, true);
  ASSERT_TRUE(clock_->AwaitReads(reads + 1));
  asio::post(io_, [this] { stopped_ = true; });
  loop_.join();
  EXPECT_TRUE(done_);
  EXPECT_FALSE(reached_);
}

}  // namespace
}  // namespace extension::websocket
