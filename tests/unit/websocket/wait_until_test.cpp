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
    const auto when = clock->Now() + after;
    const auto reads = clock->Reads();
    asio::co_spawn(
        io,
        [this, when, stoppable]() -> asio::awaitable<void> {
          reached = co_await WaitUntil(timer, *clock, when, stoppable ? &stopped : nullptr);
          done = true;
        },
        asio::detached);
    loop = std::thread([this] { io.run(); });
    return reads;
  }

  // Cancels the wait. Runs once the wait is on the timer: the loop has one thread, and the wait reads the
  // clock just before it takes the timer.
  void Cancel() {
    asio::post(io, [this] { timer.cancel(); });
  }

  void TearDown() override {
    if (!loop.joinable()) return;
    Cancel();  // a test that failed half-way leaves no wait behind
    loop.join();
  }

  std::shared_ptr<testing_clock::FakeClock> clock = std::make_shared<testing_clock::FakeClock>();
  asio::io_context io;
  asio::steady_timer timer{io};
  std::thread loop;
  std::atomic<bool> done = false;
  std::atomic<bool> reached = false;
  bool stopped = false;  // on the loop's thread
};

TEST_F(WaitUntilTest, ATimeAlreadyReachedEndsAtOnce) {
  StartWaiting(0s);
  loop.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(reached);
}

TEST_F(WaitUntilTest, AWakeBeforeTheClockGetsThereWaitsAgain) {
  const auto reads = StartWaiting(1ms);
  ASSERT_TRUE(clock->AwaitReads(reads + 2));  // on the way in, and after the timer's first wake
  EXPECT_FALSE(done);                         // the clock has not moved: a wake is no tick
  clock->Advance(1ms);
  loop.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(reached);
}

TEST_F(WaitUntilTest, ACancelledWaitSaysSo) {
  const auto reads = StartWaiting(1h);
  ASSERT_TRUE(clock->AwaitReads(reads + 1));
  Cancel();
  loop.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(reached);
}

// A page closing sets its flag and cancels its timer; a timer that has just fired misses the cancel, and the
// flag still ends the wait, with the clock standing still.
TEST_F(WaitUntilTest, AWaitWhoseStopFlagIsSetEndsWithoutACancel) {
  const auto reads = StartWaiting(1h, true);
  ASSERT_TRUE(clock->AwaitReads(reads + 1));
  asio::post(io, [this] { stopped = true; });
  loop.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace extension::websocket
