// A page's deadlines on the fake clock: the handshake bound, silence → ping → drop, and the send bound.
#include "extension/websocket/page_watches.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>

#include "tests/unit/fake_clock.h"

namespace extension::websocket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records what the watches do to it; a drop stops the watches, as a page's close does. On the loop's thread.
class RecordingPage final : public WatchedPage {
 public:
  void Ping(std::function<void()> written) override {
    ++pings;
    unwritten.push_back(std::move(written));
  }
  bool IsOpen() override { return open; }
  void Drop() override {
    ++drops;
    watches->Stop();
  }
  // The pings written so far reach the page.
  void WritePings() {
    for (auto& written : unwritten) written();
    unwritten.clear();
  }

  PageWatches* watches = nullptr;
  int pings = 0;
  int drops = 0;
  bool open = true;
  std::vector<std::function<void()>> unwritten;
};

// The loop runs on the test's thread, and only when the test runs it: each step does all that the last
// move of the clock (or the last call) made due, and nothing happens in between.
class PageWatchesTest : public testing::Test {
 protected:
  void SetUp() override { page_.watches = &watches_; }

  // Set before the watches are made: their timers wait on the clock.
  static Timings TimingsOn(api::Clock& clock) {
    Timings timings;
    timings.clock = &clock;
    timings.handshake = 30s;
    timings.silence = 60s;
    timings.send = 10s;
    return timings;
  }

  // Runs `action` on the loop, where the watches live, then whatever it made due, and gives what it gave.
  template <class Action>
  auto OnLoop(Action action) {
    std::packaged_task<decltype(action())()> task(std::move(action));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    io_.poll();
    return result.get();
  }

  void Start() {
    OnLoop([this] { watches_.Start(owner_); });
  }

  // The handshake done and a read started, as a page is after its opening.
  void Open() {
    OnLoop([this] {
      watches_.Opened();
      watches_.ReadStarts();
    });
  }

  // Moves the clock, which wakes the watches due by then, and lets them act on the new time.
  void Advance(api::Clock::Duration by) {
    clock_->Advance(by);
    io_.poll();
  }

  int Pings() {
    return OnLoop([this] { return page_.pings; });
  }
  int Drops() {
    return OnLoop([this] { return page_.drops; });
  }

  std::shared_ptr<testing_clock::FakeClock> clock_ = std::make_shared<testing_clock::FakeClock>();
  Timings timings_ = TimingsOn(*clock_);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  RecordingPage page_;
  PageWatches watches_{io_.get_executor(), timings_, page_};
  std::shared_ptr<int> owner_ = std::make_shared<int>();
};

TEST_F(PageWatchesTest, AHandshakeNotDoneInTimeIsDroppedAsTimedOut) {
  Start();
  Advance(30s - 1ms);
  EXPECT_EQ(Drops(), 0);
  Advance(1ms);
  EXPECT_EQ(Drops(), 1);
  EXPECT_EQ(Pings(), 0);
  EXPECT_TRUE(OnLoop([this] { return watches_.TimedOut(); }));
}

TEST_F(PageWatchesTest, ASilentPageIsPingedAtHalfTheBoundAndDroppedAtItsEnd) {
  Start();
  Open();
  Advance(30s - 1ms);
  EXPECT_EQ(Pings(), 0);
  Advance(1ms);
  EXPECT_EQ(Pings(), 1);
  EXPECT_EQ(Drops(), 0);
  Advance(30s - 1ms);
  EXPECT_EQ(Drops(), 0);
  Advance(1ms);
  EXPECT_EQ(Drops(), 1);
  EXPECT_EQ(Pings(), 1);
  EXPECT_TRUE(OnLoop([this] { return watches_.TimedOut(); }));
}

TEST_F(PageWatchesTest, APageHeardFromAfterItsPingIsPingedAgainNotDropped) {
  Start();
  Open();
  Advance(30s);
  ASSERT_EQ(Pings(), 1);
  OnLoop([this] {
    page_.WritePings();
    watches_.Heard();  // its pong
  });
  Advance(30s);
  EXPECT_EQ(Pings(), 2);
  EXPECT_EQ(Drops(), 0);
}

TEST_F(PageWatchesTest, EachReadStartGivesAWholeHalfOfTheBoundAgain) {
  Start();
  Open();
  Advance(20s);
  OnLoop([this] { watches_.ReadStarts(); });
  Advance(30s - 1ms);
  EXPECT_EQ(Pings(), 0);
  Advance(1ms);
  EXPECT_EQ(Pings(), 1);
}

// A page whose ping is still being written (it takes nothing) is not pinged again, though heard from.
TEST_F(PageWatchesTest, OnePingIsWrittenAtATime) {
  Start();
  Open();
  Advance(30s);
  ASSERT_EQ(Pings(), 1);
  OnLoop([this] { watches_.Heard(); });
  Advance(30s);
  EXPECT_EQ(Pings(), 1);
  EXPECT_EQ(Drops(), 0);
  OnLoop([this] {
    page_.WritePings();
    watches_.Heard();
  });
  Advance(30s);
  EXPECT_EQ(Pings(), 2);
}

// In the middle of a closing handshake the page is not pinged but let go at its next look.
TEST_F(PageWatchesTest, APageThatIsClosingIsDroppedAtItsNextLook) {
  Start();
  Open();
  OnLoop([this] { page_.open = false; });
  Advance(30s);
  EXPECT_EQ(Pings(), 0);
  EXPECT_EQ(Drops(), 1);
}

TEST_F(PageWatchesTest, ASendThatOutlastsItsBoundDropsThePage) {
  Start();
  Open();
  OnLoop([this] { watches_.SendStarts(); });
  Advance(10s - 1ms);
  EXPECT_EQ(Drops(), 0);
  Advance(1ms);
  EXPECT_EQ(Drops(), 1);
  OnLoop([this] { watches_.SendEnds(); });
  EXPECT_TRUE(OnLoop([this] { return watches_.SendExpired(); }));
  EXPECT_FALSE(OnLoop([this] { return watches_.TimedOut(); }));
}

TEST_F(PageWatchesTest, ASendThatEndsInTimeIsForgottenAndTheNextHasItsOwnBound) {
  Start();
  Open();
  OnLoop([this] { watches_.SendStarts(); });
  Advance(9s);
  OnLoop([this] { watches_.SendEnds(); });
  Advance(9s);
  EXPECT_EQ(Drops(), 0);
  EXPECT_FALSE(OnLoop([this] { return watches_.SendExpired(); }));
  OnLoop([this] { watches_.SendStarts(); });
  Advance(10s);
  EXPECT_EQ(Drops(), 1);
}

TEST_F(PageWatchesTest, StoppedWatchesDropNothing) {
  Start();
  Open();
  OnLoop([this] { watches_.Stop(); });
  Advance(120s);
  EXPECT_EQ(Pings(), 0);
  EXPECT_EQ(Drops(), 0);
}

}  // namespace
}  // namespace extension::websocket
