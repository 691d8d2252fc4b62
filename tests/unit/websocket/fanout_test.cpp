#include "extension/websocket/fanout.h"

#include <gtest/gtest.h>

#include "extension/model/input_message.h"
#include "extension/websocket/message.h"
#include "fakes.h"
#include "tests/unit/captured_log.h"

namespace extension::websocket {
namespace {

using namespace testing_fakes;

model::Policy Record(std::string number) {
  model::Policy policy;
  policy.device = "BARCODE_SCANNER";
  policy.card = "card";
  policy.surname = "Petrova";
  policy.name = "Anna";
  policy.type = "OMS20";
  policy.number = std::move(number);
  return policy;
}

std::string DataMessage(const model::Policy& policy) { return EncodeMessage(model::CardData{"data", policy}); }

class FanoutTest : public testing::Test {
 protected:
  std::shared_ptr<FakePage> Registered(std::size_t capacity = 8) {
    auto page = std::make_shared<FakePage>(capacity);
    fanout_.Add(page);
    return page;
  }

  testing_log::CapturedLog log_;
  Fanout fanout_{log_};
};

TEST_F(FanoutTest, NewRecordIsSentOnceToEveryPage) {
  auto first = Registered();
  auto second = Registered();
  fanout_.Pass(Record("1"));
  fanout_.Pass(Record("1"));
  EXPECT_EQ(first->offered, std::vector{DataMessage(Record("1"))});
  EXPECT_EQ(second->offered, std::vector{DataMessage(Record("1"))});
}

TEST_F(FanoutTest, ChangedRecordIsSentAgain) {
  auto page = Registered();
  auto genderOnly = Record("2");
  genderOnly.gender = 1;
  for (const auto& data : {Record("1"), Record("2"), genderOnly}) fanout_.Pass(data);
  EXPECT_EQ(page->offered, (std::vector{DataMessage(Record("1")), DataMessage(Record("2")), DataMessage(genderOnly)}));
}

struct GoneCase {
  const char* name;
  api::Result<model::Policy> between;  // what the device answers between two reads of the same record
};

class RecordGoneTest : public FanoutTest, public testing::WithParamInterface<GoneCase> {};

TEST_P(RecordGoneTest, SendsNothingAndResetsSoTheSameRecordIsSentAgain) {
  auto first = Registered();
  auto second = Registered();
  for (const auto& data :
       {api::Result<model::Policy>(Record("1")), GetParam().between, api::Result<model::Policy>(Record("1"))}) {
    fanout_.Pass(data);
  }
  EXPECT_EQ(first->offered, (std::vector{DataMessage(Record("1")), DataMessage(Record("1"))}));
  EXPECT_EQ(second->offered.size(), 2u);
  EXPECT_TRUE(log_.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordGoneTest,
                         testing::Values(GoneCase{"EmptyRecord", model::Policy{}},
                                         GoneCase{"DeviceError", api::Fail("Card read data error")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FanoutTest, PageRegisteredLaterGetsTheCurrentRecordAlone) {
  auto first = Registered();
  fanout_.Pass(Record("1"));
  auto second = Registered();
  fanout_.Pass(Record("1"));
  EXPECT_EQ(first->offered.size(), 1u);
  EXPECT_EQ(second->offered, std::vector{DataMessage(Record("1"))});
}

// A page that stops reading fills its own queue; the pass neither waits for it nor keeps others from
// their message, and the full page is logged, closed and dropped.
TEST_F(FanoutTest, FullPageIsDroppedWhileOthersGetTheirMessageInTheSamePass) {
  auto stuck = Registered(1);
  auto healthy = Registered();
  fanout_.Pass(Record("1"));
  fanout_.Pass(Record("2"));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{R"(Websocket message send error: "outgoing queue full")"});
  EXPECT_TRUE(stuck->closed);
  EXPECT_EQ(fanout_.Count(), 1u);
  EXPECT_EQ(healthy->offered, (std::vector{DataMessage(Record("1")), DataMessage(Record("2"))}));

  fanout_.Pass(Record("3"));
  EXPECT_EQ(stuck->offered.size(), 1u);  // gone from later passes
  EXPECT_EQ(healthy->offered.size(), 3u);
}

TEST_F(FanoutTest, RemovedPageGetsNothingMore) {
  auto leaving = Registered();
  auto staying = Registered();
  fanout_.Remove(*leaving);
  fanout_.Remove(*leaving);  // a page may leave twice (its send failed as it closed): no harm
  fanout_.Pass(Record("1"));
  EXPECT_TRUE(leaving->offered.empty());
  EXPECT_FALSE(leaving->closed);  // removing is the page's own doing; it closes itself
  EXPECT_EQ(staying->offered.size(), 1u);
}

// Pages that announced {"type":"readers","events":2} also hear of the record going away, of device errors
// (once per change of the text) and of changes of the reader list; the pages beside them, that announced
// without "events", get exactly what they always got.
struct Step {
  api::Result<model::Policy> data;
  std::optional<Fanout::ReaderList> readers;  // what the pass was given of the reader list
  std::vector<std::string> opted;             // what the page that asked for changes gets in this pass
  std::vector<std::string> plain;             // what a page that did not ask gets
};

struct ChangesCase {
  const char* name;
  std::vector<Step> steps;
};

const std::vector<model::Reader> SCANNER{{"scanner", true}};
const std::vector<model::Reader> CARD_AND_SCANNER{{"Virtual Reader 00 00", true}, {"scanner", true}};
const std::string REMOVED = "{\"type\":\"removed\"}\n";
std::string Readers(const std::vector<model::Reader>& list) {
  return EncodeMessage(model::CardReaders{"readers", list});
}
std::string Error(const char* text) { return EncodeErrorMessage(text); }
api::Result<model::Policy> Failed(const char* text) { return api::Fail(text); }
// The card reader's answer for a reader that holds no card: the text every page has always had, marked.
api::Result<model::Policy> EmptyReader() {
  return std::unexpected(api::Error{.text = "Card read data error", .noCard = true});
}

class ChangesTest : public FanoutTest, public testing::WithParamInterface<ChangesCase> {};

TEST_P(ChangesTest, OptedInPageGetsChangesAndThePlainPageTodaysMessages) {
  auto opted = std::make_shared<FakePage>(64);
  fanout_.Add(opted, model::EVENTS_CHANGES, SCANNER);
  auto plain = Registered(64);
  std::size_t pass = 0;
  for (const auto& step : GetParam().steps) {
    opted->offered.clear();
    plain->offered.clear();
    fanout_.Pass(step.data, step.readers);
    EXPECT_EQ(opted->offered, step.opted) << "pass " << pass;
    EXPECT_EQ(plain->offered, step.plain) << "pass " << pass;
    ++pass;
  }
  EXPECT_TRUE(log_.Lines().empty());
}

const model::Policy NOTHING{};
const std::vector<std::string> NONE{};

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangesTest,
    testing::Values(
        ChangesCase{"RecordRemovedOnceThenSentAgain",
                    {{Record("1"), {}, {DataMessage(Record("1"))}, {DataMessage(Record("1"))}},
                     {NOTHING, {}, {REMOVED}, NONE},
                     {NOTHING, {}, NONE, NONE},
                     {Record("1"), {}, {DataMessage(Record("1"))}, {DataMessage(Record("1"))}}}},
        ChangesCase{"NothingRemovedBeforeAnyRecord", {{NOTHING, {}, NONE, NONE}, {NOTHING, {}, NONE, NONE}}},
        ChangesCase{"ChangedRecordIsDataNotRemoved",
                    {{Record("1"), {}, {DataMessage(Record("1"))}, {DataMessage(Record("1"))}},
                     {Record("2"), {}, {DataMessage(Record("2"))}, {DataMessage(Record("2"))}}}},
        ChangesCase{"ErrorRemovesTheRecordAndIsSentOncePerText",
                    {{Record("1"), {}, {DataMessage(Record("1"))}, {DataMessage(Record("1"))}},
                     {Failed("Card read data error"), {}, {REMOVED, Error("Card read data error")}, NONE},
                     {Failed("Card read data error"), {}, NONE, NONE},
                     {Failed("Card read data error (6A82)"), {}, {Error("Card read data error (6A82)")}, NONE},
                     {Failed("Card read data error (6A82)"), {}, NONE, NONE}}},
        ChangesCase{"SameErrorAfterAGoodAnswerIsSentAgain",
                    {{Failed("Card read data error"), {}, {Error("Card read data error")}, NONE},
                     {NOTHING, {}, NONE, NONE},
                     {Failed("Card read data error"), {}, {Error("Card read data error")}, NONE},
                     {Record("1"), {}, {DataMessage(Record("1"))}, {DataMessage(Record("1"))}},
                     {Failed("Card read data error"), {}, {REMOVED, Error("Card read data error")}, NONE}}},
        ChangesCase{"ErrorTextIsEscapedAsEveryString",
                    {{Failed("bad <card> & \"quote\""),
                      {},
                      {"{\"type\":\"error\",\"data\":\"bad \\u003ccard\\u003e \\u0026 \\\"quote\\\"\"}\n"},
                      NONE}}},
        ChangesCase{"ReaderListSentWhenItDiffersFromTheLastSent",
                    {{NOTHING, SCANNER, NONE, NONE},  // what the page got on its way in
                     {NOTHING, CARD_AND_SCANNER, {Readers(CARD_AND_SCANNER)}, NONE},
                     {NOTHING, CARD_AND_SCANNER, NONE, NONE},
                     {NOTHING, std::vector<model::Reader>{}, {Readers({})}, NONE},  // every reader gone
                     {NOTHING, Fanout::ReaderList(api::Fail("SCardListReaders failed")), NONE, NONE},
                     {NOTHING, std::nullopt, NONE, NONE},
                     {NOTHING, SCANNER, {Readers(SCANNER)}, NONE}}},
        ChangesCase{"EmptyReaderRemovesTheRecordAndIsNoError",
                    {{Record("1"), {}, {DataMessage(Record("1"))}, {DataMessage(Record("1"))}},
                     {EmptyReader(), {}, {REMOVED}, NONE},
                     {EmptyReader(), {}, NONE, NONE},
                     {Record("1"), {}, {DataMessage(Record("1"))}, {DataMessage(Record("1"))}}}},
        ChangesCase{"NothingForAnEmptyReaderFromTheStart", {{EmptyReader(), {}, NONE, NONE}}},
        // The unreadable card taken out: what the page shows of it has gone, and the same error for the next
        // card is told again.
        ChangesCase{"EmptyReaderAfterAnErrorIsRemoved",
                    {{Failed("Card read data error"), {}, {Error("Card read data error")}, NONE},
                     {EmptyReader(), {}, {REMOVED}, NONE},
                     {EmptyReader(), {}, NONE, NONE},
                     {Failed("Card read data error"), {}, {Error("Card read data error")}, NONE}}},
        ChangesCase{"ReadersComeBeforeTheRecordInOnePass",
                    {{Record("1"),
                      CARD_AND_SCANNER,
                      {Readers(CARD_AND_SCANNER), DataMessage(Record("1"))},
                      {DataMessage(Record("1"))}},
                     {Failed("gone"), SCANNER, {Readers(SCANNER), REMOVED, Error("gone")}, NONE}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FanoutTest, ChangesAreWantedOnlyWhileAPageAskedForThem) {
  auto plain = Registered();
  EXPECT_FALSE(fanout_.WantsChanges());
  auto opted = std::make_shared<FakePage>();
  fanout_.Add(opted, 5, SCANNER);  // a level beyond ours asks for at least the changes
  EXPECT_TRUE(fanout_.WantsChanges());
  fanout_.Add(std::make_shared<FakePage>(), 1);  // a lower level is a plain page
  fanout_.Remove(*opted);
  EXPECT_FALSE(fanout_.WantsChanges());
}

// The passes that follow the device's word of a change are for the pages that asked for changes: a page
// announced the old way keeps to the periodic passes, and what it was sent stays as it was.
TEST_F(FanoutTest, PassOfChangesLeavesPlainPagesAlone) {
  auto opted = std::make_shared<FakePage>();
  fanout_.Add(opted, model::EVENTS_CHANGES, SCANNER);
  auto plain = Registered();
  fanout_.Pass(Record("1"), SCANNER, Fanout::Reach::PAGES_OF_CHANGES);
  EXPECT_EQ(opted->offered, std::vector{DataMessage(Record("1"))});
  EXPECT_TRUE(plain->offered.empty());
  fanout_.Pass(Record("1"), SCANNER);  // the periodic pass: the plain page's turn
  EXPECT_EQ(opted->offered.size(), 1u);
  EXPECT_EQ(plain->offered, std::vector{DataMessage(Record("1"))});

  fanout_.Pass(model::Policy{}, SCANNER, Fanout::Reach::PAGES_OF_CHANGES);
  fanout_.Pass(Record("1"), SCANNER, Fanout::Reach::PAGES_OF_CHANGES);
  EXPECT_EQ(opted->offered, (std::vector{DataMessage(Record("1")), REMOVED, DataMessage(Record("1"))}));
  fanout_.Pass(Record("1"), SCANNER);  // the plain page never saw the record go: nothing to send again
  EXPECT_EQ(plain->offered.size(), 1u);
}

TEST_F(FanoutTest, OptedInPageWhoseQueueIsFullIsDropped) {
  auto stuck = std::make_shared<FakePage>(1);
  fanout_.Add(stuck, model::EVENTS_CHANGES, SCANNER);
  fanout_.Pass(Record("1"), CARD_AND_SCANNER);  // two messages for a queue of one
  EXPECT_TRUE(stuck->closed);
  EXPECT_TRUE(fanout_.Empty());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{R"(Websocket message send error: "outgoing queue full")"});
}

TEST_F(FanoutTest, ClearLetsGoOfEveryPage) {
  std::weak_ptr<FakePage> page = Registered();
  fanout_.Clear();
  EXPECT_TRUE(fanout_.Empty());
  EXPECT_TRUE(page.expired());
}

}  // namespace
}  // namespace extension::websocket
