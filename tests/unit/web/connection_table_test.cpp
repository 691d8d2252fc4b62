#include "extension/webserver/connection_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace extension::webserver {
namespace {

// Connections that note which of them were asked to close.
class ConnectionTableTest : public testing::Test {
 protected:
  std::unique_ptr<ConnectionTable::Slot> open(int id) {
    return ConnectionTable::Admit(table, [this, id] { closed.push_back(id); });
  }

  std::shared_ptr<ConnectionTable> table = std::make_shared<ConnectionTable>(3);
  std::vector<int> closed;
};

TEST_F(ConnectionTableTest, AdmitsUpToTheCeilingWithoutClosingAnything) {
  auto a = open(1), b = open(2), c = open(3);
  EXPECT_TRUE(a && b && c);
  EXPECT_EQ(table->Count(), 3u);
  EXPECT_TRUE(closed.empty());
}

TEST_F(ConnectionTableTest, AtTheCeilingTheLongestIdleMakesRoom) {
  auto a = open(1), b = open(2), c = open(3);
  b->MarkIdle();
  a->MarkIdle();
  c->MarkIdle();
  a->MarkBusy();  // a request arrived: no longer idle
  a->MarkIdle();  // and answered: now the most recently idle
  auto d = open(4);
  ASSERT_TRUE(d);
  auto e = open(5);
  ASSERT_TRUE(e);
  EXPECT_EQ(closed, (std::vector{2, 3}));
}

TEST_F(ConnectionTableTest, ConnectionsAtWorkAreNeverClosedAndNoRoomMeansNoSlot) {
  auto a = open(1), b = open(2), c = open(3);  // all busy: in a request, or handed over
  EXPECT_EQ(open(4), nullptr);
  EXPECT_TRUE(closed.empty());
  EXPECT_FALSE(table->EvictIdle());
}

TEST_F(ConnectionTableTest, AConnectionAskedToCloseIsChosenOnceAndItsRoomIsFreeAtOnce) {
  auto a = open(1), b = open(2), c = open(3);
  a->MarkIdle();
  auto d = open(4);  // a is asked to close but has not gone yet
  ASSERT_TRUE(d);
  a->MarkIdle();  // what a closing connection says of itself changes nothing
  EXPECT_EQ(open(5), nullptr);
  EXPECT_EQ(closed, std::vector{1});
  EXPECT_EQ(table->Count(), 4u);
  a.reset();
  EXPECT_EQ(table->Count(), 3u);
}

TEST_F(ConnectionTableTest, LeavingFreesRoom) {
  auto a = open(1), b = open(2), c = open(3);
  b.reset();
  EXPECT_TRUE(open(4));
  EXPECT_TRUE(closed.empty());
}

TEST_F(ConnectionTableTest, EvictIdleClosesTheLongestIdleForOtherWantOfDescriptors) {
  auto a = open(1), b = open(2);
  b->MarkIdle();
  a->MarkIdle();
  EXPECT_TRUE(table->EvictIdle());
  EXPECT_EQ(closed, std::vector{2});
}

}  // namespace
}  // namespace extension::webserver
