#include "extension/webserver/connection_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace extension::webserver {
namespace {

using Clock = ConnectionTable::Clock;
const Clock::time_point NOW = Clock::now();
const Clock::time_point LATER = NOW + std::chrono::seconds(60);

// Connections that note which of them were asked to close.
class ConnectionTableTest : public testing::Test {
 protected:
  std::unique_ptr<ConnectionTable::Slot> Open(int id) {
    return ConnectionTable::Admit(table, [this, id] { closed.push_back(id); });
  }

  std::shared_ptr<ConnectionTable> table = std::make_shared<ConnectionTable>(3);
  std::vector<int> closed;
};

TEST_F(ConnectionTableTest, AdmitsUpToTheCeilingWithoutClosingAnything) {
  auto a = Open(1), b = Open(2), c = Open(3);
  EXPECT_TRUE(a && b && c);
  EXPECT_EQ(table->Count(), 3u);
  EXPECT_TRUE(closed.empty());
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
  EXPECT_EQ(closed, (std::vector{2, 3}));
}

TEST_F(ConnectionTableTest, ConnectionsAtWorkAreNeverClosedAndNoRoomMeansNoSlot) {
  auto a = Open(1), b = Open(2), c = Open(3);  // all busy: in a request, or handed over
  EXPECT_EQ(Open(4), nullptr);
  EXPECT_TRUE(closed.empty());
  EXPECT_FALSE(table->EvictIdle());
}

TEST_F(ConnectionTableTest, AConnectionAskedToCloseIsChosenOnceAndItsRoomIsFreeAtOnce) {
  auto a = Open(1), b = Open(2), c = Open(3);
  a->MarkIdle(LATER);
  auto d = Open(4);  // a is asked to close but has not gone yet
  ASSERT_TRUE(d);
  a->MarkIdle(LATER);  // what a closing connection says of itself changes nothing
  EXPECT_EQ(Open(5), nullptr);
  EXPECT_EQ(closed, std::vector{1});
  EXPECT_EQ(table->Count(), 4u);
  a.reset();
  EXPECT_EQ(table->Count(), 3u);
}

TEST_F(ConnectionTableTest, LeavingFreesRoom) {
  auto a = Open(1), b = Open(2), c = Open(3);
  b.reset();
  EXPECT_TRUE(Open(4));
  EXPECT_TRUE(closed.empty());
}

TEST_F(ConnectionTableTest, EvictIdleClosesTheLongestIdleForOtherWantOfDescriptors) {
  auto a = Open(1), b = Open(2);
  b->MarkIdle(LATER);
  a->MarkIdle(LATER);
  EXPECT_TRUE(table->EvictIdle());
  EXPECT_EQ(closed, std::vector{2});
}

TEST_F(ConnectionTableTest, OverdueConnectionsAreClosedOnceWhateverTheirStage) {
  auto a = Open(1), b = Open(2), c = Open(3), d = std::unique_ptr<ConnectionTable::Slot>();
  a->MarkIdle(NOW - std::chrono::seconds(1));  // waited too long for a request
  b->MarkBusy(NOW - std::chrono::seconds(1));  // a request that took too long
  c->MarkBusy(LATER);                          // in time
  EXPECT_EQ(table->CloseOverdue(NOW), 2u);
  EXPECT_EQ(table->CloseOverdue(NOW), 0u);  // asked once; they leave by themselves
  EXPECT_EQ(closed, (std::vector{1, 2}));
  d = Open(4);  // their room is free at once
  EXPECT_TRUE(d);
}

TEST_F(ConnectionTableTest, ANewOrTakenOverConnectionHasNoDeadline) {
  auto a = Open(1), b = Open(2);
  b->MarkBusy(NOW - std::chrono::seconds(1));
  b->MarkTakenOver();  // a page now, which keeps time itself
  EXPECT_EQ(table->CloseOverdue(LATER + std::chrono::hours(1)), 0u);
  EXPECT_TRUE(closed.empty());
}

}  // namespace
}  // namespace extension::webserver
