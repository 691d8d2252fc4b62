/*
 * Runs the card watch, alone and inside the handler, against an in-memory reader service that the
 * test edits while the watch's thread blocks in it. A test changes a reader or a card, calls
 * Settled to wait until the watch is waiting again with nothing to report, and then checks what
 * the listener recorded. The service and the recorder each guard their data with a mutex, since
 * the test's thread and the watch's thread both use them.
 */
#include "extension/card_reader/card_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "extension/card_reader/handler.h"
#include "tests/unit/captured_log.h"

namespace extension::card_reader {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t EVENT = 0x10000;  // one more card put in or taken out, in the state's upper bits
constexpr auto SOON = 2s;                 // generous: what should happen at once has happened by then

// Readers whose state tests change, behind a service that answers status-change waits as PC/SC does: at once
// when a state differs from the caller's, else when one changes, the wait is cancelled or its time is up.
// Any card connection fails the test: the watch must never touch a card.
class WatchedReaders final : public pcsc::Service {
 public:
  // Set it before the watch starts: tests write it without the mutex, and StateOf reads it on the
  // watch's thread.
  bool pnp = true;  // whether the library knows the pseudo-reader of reader-list changes

  void AddReader(const std::string& name) {
    // Name and state are added under one lock, so a wait cannot see a listed reader that has no
    // state yet.
    Change([&] {
      names_.push_back(name);
      states_[name] = pcsc::STATE_EMPTY;
    });
  }
  void RemoveReader(const std::string& name) {
    Change([&] {
      std::erase(names_, name);
      states_.erase(name);
    });
  }
  void PutCard(const std::string& name) { SetCard(name, pcsc::STATE_PRESENT); }
  void TakeCard(const std::string& name) { SetCard(name, pcsc::STATE_EMPTY); }
  // A card put in and connected to by another call: only its in-use bit changes.
  void UseCard(const std::string& name) {
    // The wait compares whole state words, so this wakes the watch and returns to it; the event
    // count in the upper bits stays as it was, which tells it from a card put in or taken out.
    Change([&] { states_[name] |= 0x0100; });
  }

  // Blocks until the watch waits for a change with nothing left to report: it has taken everything so far.
  bool Settled() {
    std::unique_lock lock(mutex_);
    // Both conditions are needed. After an edit waiting_ stays true until the watch's thread has
    // woken, so on its own it would pass too early; the counter, set to zero by the edit, shows
    // that a wait went to sleep after it.
    return changed_.wait_for(lock, SOON, [this] { return waiting_ && waitsSinceChange_ > 0; });
  }
  int Waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  int Released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

  api::Result<pcsc::ContextHandle> EstablishContext() override {
    std::lock_guard lock(mutex_);
    cancelled_ = false;
    return ++contexts_;
  }
  api::Result<std::vector<std::string>> ListReaders(pcsc::ContextHandle) override {
    std::lock_guard lock(mutex_);
    // PC/SC reports having no readers as an error code and not as an empty list.
    if (names_.empty()) return std::unexpected(pcsc::ResultError("SCardListReaders", pcsc::NO_READERS_AVAILABLE));
    return names_;
  }
  api::Result<pcsc::Card> Connect(pcsc::ContextHandle, const std::string&) override {
    ADD_FAILURE() << "the watch connected to a card";
    return std::unexpected(pcsc::ResultError("SCardConnect", pcsc::NO_SMARTCARD));
  }
  api::Result<pcsc::Bytes> Transmit(const pcsc::Card&, pcsc::ByteView) override {
    ADD_FAILURE() << "the watch sent a command";
    return std::unexpected(pcsc::ResultError("SCardTransmit", pcsc::REMOVED_CARD));
  }
  void Disconnect(const pcsc::Card&) override {}

  // Each pass compares all states under the mutex and sleeps only if nothing differs and no cancel
  // is pending. The sleep gives the mutex up in the same step, so an edit cannot slip in unnoticed
  // between comparing and sleeping.
  api::Status GetStatusChange(pcsc::ContextHandle, std::vector<pcsc::ReaderState>& readers,
                              std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    ++waits_;
    // Fixed once before the loop, so that being woken without a difference does not lengthen the
    // caller's timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      bool differs = false;
      for (auto& reader : readers) {
        const std::uint32_t now = StateOf(reader.reader);
        reader.eventState = now;
        // A caller may pass back the eventState of its last wait with the changed bit still set.
        // With the bit masked out, 0x00010022 equals a reader's 0x00010020 and the wait blocks
        // instead of returning at once.
        if (now != (reader.currentState & ~pcsc::STATE_CHANGED)) {
          reader.eventState |= pcsc::STATE_CHANGED;
          differs = true;
        }
      }
      // A difference goes before a cancel, which then stays pending and ends a later wait that has
      // nothing to report.
      if (differs) return {};
      if (cancelled_) {
        // A cancel ends one wait only; left set, it would end every later wait on this context
        // too.
        cancelled_ = false;
        return std::unexpected(pcsc::ResultError("SCardGetStatusChange", pcsc::CANCELLED));
      }
      waiting_ = true;
      ++waitsSinceChange_;
      changed_.notify_all();
      const bool timedOut = changed_.wait_until(lock, deadline) == std::cv_status::timeout;
      waiting_ = false;
      if (timedOut) return std::unexpected(pcsc::ResultError("SCardGetStatusChange", pcsc::TIMEOUT));
    }
  }
  void Cancel(pcsc::ContextHandle) override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  void Release(pcsc::ContextHandle) override {
    std::lock_guard lock(mutex_);
    ++released_;
  }

 private:
  // The counter is reset under the same lock as the edit, so Settled can tell a wait that began
  // before the edit from one after it. The edit itself must not lock mutex_, which is not
  // recursive.
  template <class Edit>
  void Change(Edit edit) {
    std::lock_guard lock(mutex_);
    edit();
    waitsSinceChange_ = 0;
    changed_.notify_all();
  }
  void SetCard(const std::string& name, std::uint32_t presence) {
    // Keeps the event count, drops the old flags with any in-use bit, and counts one event: a card
    // taken from 0x00010020 gives 0x00010000 + 0x10000 + 0x10 = 0x00020010.
    Change([&] { states_[name] = (states_[name] & 0xFFFF0000U) + EVENT + presence; });
  }
  // What PC/SC says of a reader now (mutex_ held).
  std::uint32_t StateOf(const std::string& reader) const {
    if (reader == pcsc::PNP_NOTIFICATION) {
      // The reader count sits in the upper bits, so going from one reader to two turns 0x00010000
      // into 0x00020000 and ends the wait. Without the pseudo-reader the state never changes, and
      // a caller that passes it back sees no difference.
      return pnp ? static_cast<std::uint32_t>(names_.size()) << 16 : pcsc::STATE_UNKNOWN;
    }
    const auto found = states_.find(reader);
    // The changed bit is masked out of the caller's state but set here, so the two never match: a
    // wait that names a removed reader returns at once.
    return found == states_.end() ? pcsc::STATE_UNKNOWN | pcsc::STATE_CHANGED : found->second;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
  std::map<std::string, std::uint32_t> states_;
  bool cancelled_ = false;
  bool waiting_ = false;
  int waitsSinceChange_ = 0;
  // Counts calls, whereas waitsSinceChange_ counts the times a call went to sleep, which can be
  // several in one call.
  int waits_ = 0;
  int released_ = 0;
  pcsc::ContextHandle contexts_ = 0;
};

// The listener's calls and the reader lists told, as the watch's thread makes them.
class Told {
 public:
  void Change() {
    std::lock_guard lock(mutex_);
    ++changes_;
  }
  void Readers(const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    lists_.push_back(names);
  }
  int Changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  std::vector<std::vector<std::string>> Lists() {
    std::lock_guard lock(mutex_);
    return lists_;
  }

 private:
  std::mutex mutex_;
  int changes_ = 0;
  std::vector<std::vector<std::string>> lists_;
};

class CardWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { readers_->AddReader("R1"); }

  // The callbacks write into told_, so the watch must not outlive the fixture; tests hold it in a
  // local variable.
  std::unique_ptr<CardWatch> Started(CardWatch::Timings timings = {}) {
    auto watch = std::make_unique<CardWatch>(
        readers_, [this](const std::vector<std::string>& names) { told_.Readers(names); }, [this] { told_.Change(); },
        timings);
    watch->Start();
    // Once settled, the watch has taken the starting state, so later edits count as changes.
    // ASSERT_TRUE cannot be used here, as it needs a function that returns void.
    EXPECT_TRUE(readers_->Settled());
    return watch;
  }

  std::shared_ptr<WatchedReaders> readers_ = std::make_shared<WatchedReaders>();
  Told told_;
};

// The list at the start is told without a change call. Settling after each edit keeps the edits
// apart: two made back to back could reach the watch as one difference.
TEST_F(CardWatchTest, ACardPutInTakenOutOrANewReaderEachCallTheListenerOnce) {
  const auto watch = Started();
  EXPECT_EQ(told_.Changes(), 0);
  EXPECT_EQ(told_.Lists(), (std::vector<std::vector<std::string>>{{"R1"}}));

  readers_->PutCard("R1");
  ASSERT_TRUE(readers_->Settled());
  EXPECT_EQ(told_.Changes(), 1);

  readers_->TakeCard("R1");
  ASSERT_TRUE(readers_->Settled());
  EXPECT_EQ(told_.Changes(), 2);

  readers_->AddReader("R2");
  ASSERT_TRUE(readers_->Settled());
  EXPECT_EQ(told_.Changes(), 3);
  EXPECT_EQ(told_.Lists().back(), (std::vector<std::string>{"R1", "R2"}));

  readers_->RemoveReader("R1");
  ASSERT_TRUE(readers_->Settled());
  EXPECT_EQ(told_.Changes(), 4);
  EXPECT_EQ(told_.Lists().back(), (std::vector<std::string>{"R2"}));
}

TEST_F(CardWatchTest, NothingHappeningCallsNoListenerAndWaitsLong) {
  const auto watch = Started();
  const int waits = readers_->Waits();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(told_.Changes(), 0);
  EXPECT_EQ(readers_->Waits(), waits);  // one long wait, no polling
}

TEST_F(CardWatchTest, ACardInUseByAReadIsNoChange) {
  readers_->PutCard("R1");
  const auto watch = Started();
  readers_->UseCard("R1");
  ASSERT_TRUE(readers_->Settled());
  EXPECT_EQ(told_.Changes(), 0);
}

TEST_F(CardWatchTest, ACancelledWaitForAnotherCallIsResumedWithoutAChange) {
  const auto watch = Started();
  readers_->Cancel(1);  // as a reader list on the same table does
  ASSERT_TRUE(readers_->Settled());
  readers_->PutCard("R1");
  ASSERT_TRUE(readers_->Settled());
  EXPECT_EQ(told_.Changes(), 1);
}

TEST_F(CardWatchTest, WithoutThePnpReaderANewReaderIsFoundByListingAgain) {
  readers_->pnp = false;
  const auto watch = Started({.waitWithoutPnp = 50ms});
  readers_->AddReader("R2");
  // Settled would not do here: the new reader is in none of the states waited on, so the wait goes
  // back to sleep and looks settled before the reader is found.
  const auto deadline = std::chrono::steady_clock::now() + SOON;
  while (told_.Changes() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(told_.Changes(), 1);
  EXPECT_EQ(told_.Lists().back(), (std::vector<std::string>{"R1", "R2"}));
}

TEST_F(CardWatchTest, StopEndsTheWaitAtOnceAndReleasesTheContext) {
  auto watch = Started();
  const auto started = std::chrono::steady_clock::now();
  watch->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(readers_->Released(), 1);
  readers_->PutCard("R1");
  // Gives a thread that was still running the time to make the call that must not come.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(told_.Changes(), 0);
}

class HandlerWatchTest : public CardWatchTest {
 protected:
  testing_log::CapturedLog log_;
};

TEST_F(HandlerWatchTest, RunsOnlyOnceAListenerIsSet) {
  CardReaderHandler handler(log_, readers_);
  handler.Init({});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readers_->Waits(), 0);
  handler.Destroy();
}

TEST_F(HandlerWatchTest, TellsTheListenerAndLogsANewReaderList) {
  CardReaderHandler handler(log_, readers_);
  handler.SetChangeListener([this] { told_.Change(); });
  handler.Init({});
  ASSERT_TRUE(readers_->Settled());
  readers_->AddReader("R2");
  ASSERT_TRUE(readers_->Settled());
  EXPECT_EQ(told_.Changes(), 1);
  const auto lines = log_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Card readers: \"R1\", \"R2\""), lines.end());
  handler.Destroy();
}

TEST_F(HandlerWatchTest, CancelAndDestroyEachEndTheWatchAtOnce) {
  for (const bool cancelFirst : {true, false}) {
    // Each round has a service of its own, so Released counts one handler's context: it must be 1,
    // not 2, when both Cancel and Destroy have run.
    auto readers = std::make_shared<WatchedReaders>();
    readers->AddReader("R1");
    CardReaderHandler handler(log_, readers);
    handler.SetChangeListener([] {});
    handler.Init({});
    ASSERT_TRUE(readers->Settled());
    const auto started = std::chrono::steady_clock::now();
    if (cancelFirst) handler.Cancel();
    handler.Destroy();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "cancel first: " << cancelFirst;
    EXPECT_EQ(readers->Released(), 1);
  }
}

TEST_F(HandlerWatchTest, AfterCancelReadsFailAtOnceWithoutAskingTheService) {
  CardReaderHandler handler(log_, readers_);
  handler.Cancel();
  // The service fails the test on any Connect, so this also shows that the read gets no further
  // than the cancel.
  const auto read = handler.GetData();
  ASSERT_FALSE(read);
  EXPECT_EQ(pcsc::ResultCode(read.error()), pcsc::CANCELLED);
  EXPECT_FALSE(handler.GetReaders());
}

}  // namespace
}  // namespace extension::card_reader
