#include "extension/card_reader/reader_list_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "tests/unit/card_reader/fake_pcsc_service.h"

namespace extension::card_reader {
namespace {

constexpr std::int64_t CANCELLED = 0x80100002;

// A service whose reader count the test sets; a wait returns when the count differs from the one the
// watch knows, when its context is cancelled, or when the test fails the service. Safe across threads.
class CountingService final : public pcsc::Service {
 public:
  api::Result<pcsc::ContextHandle> EstablishContext() override {
    std::lock_guard lock(mutex_);
    established_.push_back(++lastContext_);
    return lastContext_;
  }
  api::Result<std::vector<std::string>> ListReaders(pcsc::ContextHandle) override { return std::unexpected(Unused()); }
  api::Result<pcsc::Card> Connect(pcsc::ContextHandle, const std::string&) override {
    return std::unexpected(Unused());
  }
  api::Result<pcsc::Bytes> Transmit(const pcsc::Card&, pcsc::ByteView) override { return std::unexpected(Unused()); }
  void Disconnect(const pcsc::Card&) override {}
  void Cancel(pcsc::ContextHandle context) override {
    std::lock_guard lock(mutex_);
    cancelled_.push_back(context);
    changed_.notify_all();
  }
  void Release(pcsc::ContextHandle context) override {
    std::lock_guard lock(mutex_);
    released_.push_back(context);
    changed_.notify_all();
  }
  bool TellsReaderChanges() const override { return true; }
  api::Result<std::uint32_t> WaitForReaderCountChange(pcsc::ContextHandle context, std::uint32_t knownCount,
                                                      std::chrono::milliseconds) override {
    std::unique_lock lock(mutex_);
    ++waits_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return count_ != knownCount || failing_ || Cancelled(context); });
    if (Cancelled(context)) return std::unexpected(pcsc::ResultError("SCardGetStatusChange", CANCELLED));
    if (failing_) return std::unexpected(pcsc::ResultError("SCardGetStatusChange", testing::NO_SERVICE));
    return count_;
  }

  void SetCount(std::uint32_t count) {
    Change([&] { count_ = count; });
  }
  void SetFailing(bool failing) {
    Change([&] { failing_ = failing; });
  }
  // Waits (up to a generous bound) until `done` holds of the watch, checked at each of its calls.
  bool Until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(); });
  }
  int Waits() const { return waits_; }
  std::vector<pcsc::ContextHandle> Established() const { return established_; }
  std::vector<pcsc::ContextHandle> Released() const { return released_; }

 private:
  static api::Error Unused() {
    ADD_FAILURE() << "the watch touches no reader";
    return api::Error{"unused"};
  }
  bool Cancelled(pcsc::ContextHandle context) const {
    return std::find(cancelled_.begin(), cancelled_.end(), context) != cancelled_.end();
  }
  void Change(const std::function<void()>& change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t count_ = 0;
  bool failing_ = false;
  int waits_ = 0;
  pcsc::ContextHandle lastContext_ = 0;
  std::vector<pcsc::ContextHandle> established_, cancelled_, released_;
};

// The watch is read from the test's thread while its own runs; a wait that has begun again is the sign
// that it has taken in what came before.
class ReaderListWatchTest : public ::testing::Test {
 protected:
  void WaitsAfter(int waits) {
    ASSERT_TRUE(service.Until([&] { return service.Waits() > waits; })) << "the watch never waited again";
  }

  CountingService service;
};

TEST_F(ReaderListWatchTest, VersionMovesWithTheReaderCountOnly) {
  service.SetCount(1);
  ReaderListWatch watch(service);
  WaitsAfter(1);
  const auto first = watch.Version();
  EXPECT_NE(first, ReaderChanges::UNKNOWN);
  const int waits = service.Waits();
  service.SetCount(2);
  WaitsAfter(waits);
  const auto second = watch.Version();
  EXPECT_NE(second, first);
  EXPECT_NE(second, ReaderChanges::UNKNOWN);
}

TEST_F(ReaderListWatchTest, FailedServiceIsUnknownUntilANewContextWatches) {
  service.SetCount(1);
  ReaderListWatch watch(service);
  WaitsAfter(1);
  const auto before = watch.Version();
  service.SetFailing(true);
  ASSERT_TRUE(service.Until([&] { return service.Released().size() == 1; }));
  EXPECT_EQ(watch.Version(), ReaderChanges::UNKNOWN);
  const int waits = service.Waits();
  service.SetFailing(false);
  WaitsAfter(waits + 1);  // the new context's first wait answers at once with the count
  EXPECT_EQ(service.Established().size(), 2U);
  EXPECT_NE(watch.Version(), ReaderChanges::UNKNOWN);
  EXPECT_NE(watch.Version(), before);
}

TEST_F(ReaderListWatchTest, StopCancelsTheWaitAndReleasesEveryContext) {
  service.SetCount(1);
  {
    ReaderListWatch watch(service);
    WaitsAfter(1);
    const auto started = std::chrono::steady_clock::now();
    watch.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, ReaderListWatch::WAIT_SLICE)
        << "a stop waited for the wait to end by itself";
    EXPECT_EQ(watch.Version(), ReaderChanges::UNKNOWN);
  }
  EXPECT_EQ(service.Released(), service.Established());
}

}  // namespace
}  // namespace extension::card_reader
