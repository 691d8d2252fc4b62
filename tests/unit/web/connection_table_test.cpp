#include "extension/webserver/connection_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/fake_clock.h"

namespace extension::webserver {
namespace {

using namespace std::chrono_literals;
constexpr auto LATER = 60s;  // a deadline well ahead

// Connections that note which of them were asked to close.
class ConnectionTableTest : public testing::Test {
 protected:
  std::unique_ptr<ConnectionTable::Slot> Open(int id) {
    return ConnectionTable::Admit(table_, [this, id] { closed_.push_back(id); });
  }

  std::shared_ptr<testing_clock::FakeClock> clock_ = std::make_shared<testing_clock::FakeClock>();
  std::shared_ptr<ConnectionTable> table_ = std::make_shared<ConnectionTable>(3, *clock_);
  std::vector<int> closed_;
};

TEST_F(ConnectionTableTest, AdmitsUpToTheCeilingWithoutClosingAnything) {
  auto a = Open(1), b = Open(2), c = Open(3);
  EXPECT_TRUE(a && b && c);
  EXPECT_EQ(table_->Count(), 3u);
  EXPECT_TRUE(closed_.empty());
}

TEST_F(ConnectionTableTest, AtTheCeilingTheLongestIdleMakesRoom) {
  auto a = Open(1), b = Open(2), c = Open(3);
  b->MarkIdle(LATER);
  a->MarkIdle(LATER);
  c->MarkIdle(LATER);
  a->MarkBusy(LATER);  // a request arrived: no longer idle
  a->MarkIdle(LATER);  // and answered: now the most recently idle
  auto d = Open(4);
  ASSERT_TRUE(d);
  auto e = Open(5);
  ASSERT_TRUE(e);
  EXPECT_EQ(closed_, (std::vector{2, 3}));
}

TEST_F(ConnectionTableTest, ConnectionsAtWorkAreNeverClosedAndNoRoomMeansNoSlot) {
  auto a = Open(1), b = Open(2), c = Open(3);  // all busy: in a request, or handed over
  EXPECT_EQ(Open(4), nullptr);
  EXPECT_TRUE(closed_.empty());
  EXPECT_FALSE(table_->MakeRoom());
}

TEST_F(ConnectionTableTest, AConnectionAskedToCloseIsChosenOnceAndItsRoomIsFreeAtOnce) {
  auto a = Open(1), b = Open(2), c = Open(3);
  a->MarkIdle(LATER);
  auto d = Open(4);  // a is asked to close but has not gone yet
  ASSERT_TRUE(d);
  a->MarkIdle(LATER);  // what a closing connection says of itself changes nothing
  EXPECT_EQ(Open(5), nullptr);
  EXPECT_EQ(closed_, std::vector{1});
  EXPECT_EQ(table_->Count(), 4u);
  a.reset();
  EXPECT_EQ(table_->Count(), 3u);
}

TEST_F(ConnectionTableTest, LeavingFreesRoom) {
  auto a = Open(1), b = Open(2), c = Open(3);
  b.reset();
  EXPECT_TRUE(Open(4));
  EXPECT_TRUE(closed_.empty());
}

TEST_F(ConnectionTableTest, EvictIdleClosesTheLongestIdleForOtherWantOfDescriptors) {
  auto a = Open(1), b = Open(2);
  b->MarkIdle(LATER);
  a->MarkIdle(LATER);
  EXPECT_TRUE(table_->MakeRoom());
  EXPECT_EQ(closed_, std::vector{2});
}

TEST_F(ConnectionTableTest, OverdueConnectionsAreClosedOnceWhateverTheirStage) {
  auto a = Open(1), b = Open(2), c = Open(3), d = std::unique_ptr<ConnectionTable::Slot>();
  a->MarkIdle(1s);     // will have waited too long for a request
  b->MarkBusy(1s);     // a request that will have taken too long
  c->MarkBusy(LATER);  // in time
  EXPECT_EQ(table_->CloseOverdue(), 0u);
  clock_->Advance(2s);
  EXPECT_EQ(table_->CloseOverdue(), 2u);
  EXPECT_EQ(table_->CloseOverdue(), 0u);  // asked once; they leave by themselves
  EXPECT_EQ(closed_, (std::vector{1, 2}));
  d = Open(4);  // their room is free at once
  EXPECT_TRUE(d);
}

// Which connection a newcomer displaces at the ceiling: a request under way that is slow, else the longest
// idle, else the request under way the longest however brief; never one being answered.
TEST_F(ConnectionTableTest, AtTheCeilingASlowRequestMakesRoomBeforeAnIdleConnection) {
  auto a = Open(1), b = Open(2), c = Open(3);
  b->MarkReceiving(LATER);  // a head trickling in
  clock_->Advance(3s);      // slower than RoomRules::slowRequest
  a->MarkIdle(LATER);
  c->MarkReceiving(LATER);  // a request that has only just begun
  auto d = Open(4);
  ASSERT_TRUE(d);
  EXPECT_EQ(closed_, std::vector{2});
}

TEST_F(ConnectionTableTest, AtTheCeilingARequestJustBegunIsSparedWhileAConnectionIsIdle) {
  auto a = Open(1), b = Open(2), c = Open(3);
  b->MarkReceiving(LATER);
  clock_->Advance(1s);  // not yet slow
  a->MarkIdle(LATER);
  auto d = Open(4);
  ASSERT_TRUE(d);
  EXPECT_EQ(closed_, std::vector{1});
}

TEST_F(ConnectionTableTest, AtTheCeilingWithNoneIdleTheLongestRequestUnderWayMakesRoom) {
  auto a = Open(1), b = Open(2), c = Open(3);
  b->MarkReceiving(LATER);
  clock_->Advance(100ms);
  a->MarkReceiving(LATER);
  c->MarkBusy(LATER);  // being answered
  clock_->Advance(100ms);
  auto d = Open(4);
  ASSERT_TRUE(d);
  auto e = Open(5);
  ASSERT_TRUE(e);
  EXPECT_EQ(Open(6), nullptr);  // left: c, being answered, and the two newcomers, not yet at work
  EXPECT_EQ(closed_, (std::vector{2, 1}));
  EXPECT_EQ(table_->TakeRoomCounts(), (ConnectionTable::RoomCounts{.closed = 2, .refused = 1}));
  EXPECT_EQ(table_->TakeRoomCounts(), ConnectionTable::RoomCounts{});  // counted afresh from each call
}

// While more than three quarters full, a connection may wait for its request, or take over receiving it,
// only RoomRules::crowdedWait; the server's own work keeps its deadline.
TEST(CrowdedConnectionTableTest, CutsWaitsAndArrivalsShortOnlyWhileCrowded) {
  constexpr std::size_t CEILING = 8;
  for (const std::size_t open : {CEILING * 3 / 4, CEILING * 3 / 4 + 1}) {
    SCOPED_TRACE(open);
    auto clock = std::make_shared<testing_clock::FakeClock>();
    auto table = std::make_shared<ConnectionTable>(CEILING, *clock);
    std::vector<int> closed;
    std::vector<std::unique_ptr<ConnectionTable::Slot>> slots;
    for (std::size_t i = 0; i < open; ++i) {
      slots.push_back(ConnectionTable::Admit(table, [&closed, i] { closed.push_back(static_cast<int>(i)); }));
      slots.back()->MarkBusy(LATER);
    }
    slots[0]->MarkIdle(LATER);
    slots[1]->MarkReceiving(LATER);
    clock->Advance(4s);
    EXPECT_EQ(table->CloseOverdue(), 0u);  // within the crowded wait
    clock->Advance(2s);
    const bool crowded = open * 4 > CEILING * 3;
    EXPECT_EQ(table->CloseOverdue(), crowded ? 2u : 0u);
    EXPECT_EQ(closed, crowded ? (std::vector{0, 1}) : std::vector<int>{});
    EXPECT_EQ(table->TakeRoomCounts().closed, crowded ? 2u : 0u);
  }
}

TEST_F(ConnectionTableTest, ANewOrTakenOverConnectionHasNoDeadline) {
  auto a = Open(1), b = Open(2);
  b->MarkBusy(1s);
  b->MarkTakenOver();  // a page now, which keeps time itself
  clock_->Advance(LATER + 1h);
  EXPECT_EQ(table_->CloseOverdue(), 0u);
  EXPECT_TRUE(closed_.empty());
}

}  // namespace
}  // namespace extension::webserver
