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
  // Starts the wait on the loop; `done` is set once it has ended, `reached` to what it gave.
  void StartWaiting(api::Clock::TimePoint when) {
    asio::co_spawn(
        io,
        [this, when]() -> asio::awaitable<void> {
          reached = co_await WaitUntil(timer, *clock, when);
          done = true;
        },
        asio::detached);
  }

  std::shared_ptr<testing_clock::FakeClock> clock = std::make_shared<testing_clock::FakeClock>();
  asio::io_context io;
  asio::steady_timer timer{io};
  std::atomic<bool> done = false;
  std::atomic<bool> reached = false;
};

TEST_F(WaitUntilTest, ATimeAlreadyReachedEndsAtOnce) {
  StartWaiting(clock->Now());
  io.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(reached);
}

TEST_F(WaitUntilTest, AWakeBeforeTheClockGetsThereWaitsAgain) {
  StartWaiting(clock->Now() + 1ms);
  const auto reads = clock->Reads();
  std::thread loop([this] { io.run(); });
  ASSERT_TRUE(clock->AwaitReads(reads + 2));  // on the way in, and after the timer's first wake
  EXPECT_FALSE(done);  // the clock has not moved: a wake is no tick
  clock->Advance(1ms);
  loop.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(reached);
}

TEST_F(WaitUntilTest, ACancelledWaitSaysSo) {
  StartWaiting(clock->Now() + 1h);
  const auto reads = clock->Reads();
  std::thread loop([this] { io.run(); });
  ASSERT_TRUE(clock->AwaitReads(reads + 1));
  // Runs once the wait is on the timer: the loop has one thread, and the wait reads the clock just before.
  asio::post(io, [this] { timer.cancel(); });
  loop.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace extension::websocket
