/*
 * Calls the fan-out directly on the test's own thread, with no sockets, timer or device. A test
 * registers fake pages, hands device answers to Pass one at a time and then looks at what the
 * pages were offered and what was logged. Since each Pass has finished when it returns, nothing
 * here waits or polls. Expected texts come from the same encoder that the channel tests use, so
 * these tests settle when a message goes out and to whom, not how it is spelled.
 */
#include "extension/websocket/fanout.h"

#include <gtest/gtest.h>

#include "extension/websocket/message.h"
#include "fakes.h"

namespace extension::websocket {
namespace {

using namespace testing_fakes;

// Two records built here differ in their number alone, so whether a pass sees a change depends
// only on the argument.
model::Policy Record(std::string number) {
  model::Policy policy;
  policy.Device = "BARCODE_SCANNER";
  policy.Card = "card";
  policy.Surname = "Petrova";
  policy.Name = "Anna";
  policy.Type = "OMS20";
  policy.Number = std::move(number);
  return policy;
}

std::string DataMessage(const model::Policy& policy) { return EncodeMessage(model::CardData{"data", policy}); }

class FanoutTest : public testing::Test {
 protected:
  void SetUp() override { logger::SetWriter(log); }
  void TearDown() override { logger::SetWriter(nullptr); }

  // The test shares the page with the fan-out, so it can still inspect a page after the fan-out
  // has dropped it. A capacity of 1 makes a page that is full after one message.
  std::shared_ptr<FakePage> Registered(std::size_t capacity = 8) {
    auto page = std::make_shared<FakePage>(capacity);
    fanout.Add(page);
    return page;
  }

  std::shared_ptr<KeptLines> log = std::make_shared<KeptLines>();
  Fanout fanout;
};

TEST_F(FanoutTest, NewRecordIsSentOnceToEveryPage) {
  auto first = Registered();
  auto second = Registered();
  fanout.Pass(Record("1"));
  fanout.Pass(Record("1"));
  EXPECT_EQ(first->offered, std::vector{DataMessage(Record("1"))});
  EXPECT_EQ(second->offered, std::vector{DataMessage(Record("1"))});
}

TEST_F(FanoutTest, ChangedRecordIsSentAgain) {
  auto page = Registered();
  // Same number as Record("2"), another gender: comparing records by number alone would miss this
  // change and leave the page with two messages instead of three.
  auto genderOnly = Record("2");
  genderOnly.Gender = 1;
  for (const auto& data : {Record("1"), Record("2"), genderOnly}) fanout.Pass(data);
  EXPECT_EQ(page->offered, (std::vector{DataMessage(Record("1")), DataMessage(Record("2")), DataMessage(genderOnly)}));
}

struct GoneCase {
  const char* name;
  api::Result<model::Policy> between;  // what the device answers between two reads of the same record
};

class RecordGoneTest : public FanoutTest, public testing::WithParamInterface<GoneCase> {};

// The passes see record 1, then the gap, then record 1 again. Without the reset the last pass
// would look like a repeat and each page would hold one message instead of two.
TEST_P(RecordGoneTest, SendsNothingAndResetsSoTheSameRecordIsSentAgain) {
  auto first = Registered();
  auto second = Registered();
  // The elements are spelled out as Result because a braced list in a range-for needs one element
  // type.
  for (const auto& data :
       {api::Result<model::Policy>(Record("1")), GetParam().between, api::Result<model::Policy>(Record("1"))}) {
    fanout.Pass(data);
  }
  EXPECT_EQ(first->offered, (std::vector{DataMessage(Record("1")), DataMessage(Record("1"))}));
  EXPECT_EQ(second->offered.size(), 2u);
  // A device error passed to the fan-out leaves no log line here, just like an empty record.
  EXPECT_TRUE(log->Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordGoneTest,
                         testing::Values(GoneCase{"EmptyRecord", model::Policy{}},
                                         GoneCase{"DeviceError", api::Fail("Card read data error")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FanoutTest, PageRegisteredLaterGetsTheCurrentRecordAlone) {
  auto first = Registered();
  fanout.Pass(Record("1"));
  auto second = Registered();
  // The record is unchanged since the last pass, so the first page stays at one message while the
  // newcomer is still owed it.
  fanout.Pass(Record("1"));
  EXPECT_EQ(first->offered.size(), 1u);
  EXPECT_EQ(second->offered, std::vector{DataMessage(Record("1"))});
}

// A page that stops reading fills its own queue; the pass neither waits for it nor keeps others from
// their message, and the full page is logged, closed and dropped.
TEST_F(FanoutTest, FullPageIsDroppedWhileOthersGetTheirMessageInTheSamePass) {
  // Record 1 takes the only slot, so the offer of record 2 returns false, and that refusal is what
  // gets the page dropped.
  auto stuck = Registered(1);
  auto healthy = Registered();
  fanout.Pass(Record("1"));
  fanout.Pass(Record("2"));
  EXPECT_EQ(log->Lines(), std::vector<std::string>{R"(Websocket message send error: "outgoing queue full")"});
  EXPECT_TRUE(stuck->closed);
  EXPECT_EQ(fanout.Count(), 1u);
  EXPECT_EQ(healthy->offered, (std::vector{DataMessage(Record("1")), DataMessage(Record("2"))}));

  fanout.Pass(Record("3"));
  EXPECT_EQ(stuck->offered.size(), 1u);  // gone from later passes
  EXPECT_EQ(healthy->offered.size(), 3u);
}

TEST_F(FanoutTest, RemovedPageGetsNothingMore) {
  auto leaving = Registered();
  auto staying = Registered();
  fanout.Remove(*leaving);
  fanout.Remove(*leaving);  // a page may leave twice (its send failed as it closed): no harm
  fanout.Pass(Record("1"));
  EXPECT_TRUE(leaving->offered.empty());
  EXPECT_FALSE(leaving->closed);  // removing is the page's own doing; it closes itself
  EXPECT_EQ(staying->offered.size(), 1u);
}

TEST_F(FanoutTest, ClearLetsGoOfEveryPage) {
  // The returned shared_ptr is a temporary that dies with this statement, leaving the fan-out as
  // the only owner. The weak pointer can therefore expire only if Clear really releases the page.
  std::weak_ptr<FakePage> page = Registered();
  fanout.Clear();
  EXPECT_TRUE(fanout.Empty());
  EXPECT_TRUE(page.expired());
}

}  // namespace
}  // namespace extension::websocket
