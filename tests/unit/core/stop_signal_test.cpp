#include "extension/platform/stop_signal.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>

namespace extension::platform {
namespace {

// Sent to this thread alone: the test program's other threads do not block the signals, and a signal for the
// whole process could end it there.
void SendToThisThread(int signal) { ASSERT_EQ(pthread_kill(pthread_self(), signal), 0); }

class StopSignalTest : public testing::TestWithParam<int> {};

TEST_P(StopSignalTest, SignalSentBeforeTheWaitEndsIt) {
  auto stop = StopSignal::WatchSignals();
  ASSERT_TRUE(stop);
  SendToThisThread(GetParam());
  stop->Wait();  // would block for ever had the signal been lost or taken by its default action
  stop->Finished();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Interrupt" : "Termination"; });

TEST(StopSignalMaskTest, ThreadsStartedAfterTheWatchInheritTheBlockedSignals) {
  auto stop = StopSignal::WatchSignals();
  ASSERT_TRUE(stop);
  std::promise<bool> blocked;
  std::thread([&blocked] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked.set_value(sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1);
  }).join();
  EXPECT_TRUE(blocked.get_future().get());
}

TEST(StopSignalMoveTest, AMovedSignalStillWaits) {
  auto stop = StopSignal::WatchSignals();
  ASSERT_TRUE(stop);
  StopSignal moved(std::move(*stop));
  SendToThisThread(SIGTERM);
  moved.Wait();
}

}  // namespace
}  // namespace extension::platform
