#include "extension/websocket/push_channel.h"

#include <gtest/gtest.h>

#include "extension/websocket/message.h"
#include "fakes.h"

namespace extension::websocket {
namespace {

using namespace std::chrono_literals;
using namespace testing_fakes;

// Only the number varies, so record("1") and record("2") count as a change, while two calls of
// record("1") give equal records.
model::Policy record(std::string number) {
  model::Policy policy;
  policy.Device = "BARCODE_SCANNER";
  policy.Card = "card";
  policy.Surname = "Petrova";
  policy.Name = "Anna";
  policy.Type = "OMS20";
  policy.Number = std::move(number);
  return policy;
}

// The expected text is built with encodeMessage, so the broadcast tests check which record goes
// out and when, not how the JSON is spelled.
std::string dataMessage(const model::Policy& policy) { return encodeMessage(model::CardData{"data", policy}); }

// A non-empty list, which is what ends the wait for readers.
const std::vector<model::Reader> SCANNER{{"scanner", true}};

class PushChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fresh log for each test, so expectations can compare the whole list of lines.
    log = std::make_shared<KeptLines>();
    logger::SetWriter(log);
    // The handler gets the same clock as the channel, so the times it notes can be compared with
    // the channel's ticks.
    handler = std::make_shared<ScriptedHandler>(clock);
    channel = std::make_unique<PushChannel>(clock);
    channel->SetHandler(handler);
  }
  // The writer belongs to the logger and not to the fixture, so it is taken out here; otherwise
  // the next code to log would still write into this test's lines.
  void TearDown() override { logger::SetWriter(nullptr); }

  // A connection with the given messages from the page.
  std::pair<std::unique_ptr<Connection>, std::shared_ptr<Line>> page(std::vector<api::Result<std::string>> reads = {}) {
    // The channel takes over the connection, and may destroy it, so the test keeps the shared Line
    // to see afterwards what was sent and whether the page was closed.
    auto line = std::make_shared<Line>();
    line->reads.assign(reads.begin(), reads.end());
    return {std::make_unique<ScriptedConnection>(line), line};
  }

  // A page registered directly, as after its announcement and the readers message.
  std::shared_ptr<Line> registered() {
    auto [connection, line] = page();
    channel->addConnection(std::move(connection));
    return line;
  }

  // Declared first so that it is destroyed last, after the handler and the channel that were built
  // with it.
  FakeClock clock;
  std::shared_ptr<KeptLines> log;
  std::shared_ptr<ScriptedHandler> handler;
  std::unique_ptr<PushChannel> channel;
};

// The announcement and the wait for readers.

TEST_F(PushChannelTest, AnnouncedPageGetsReadersAndIsRegistered) {
  handler->readers = {SCANNER};
  auto [connection, line] = page({R"({"type":"readers"})"});
  channel->approveSendingCardData(std::move(connection));
  EXPECT_EQ(line->sent, std::vector<std::string>{"{\"type\":\"readers\",\"data\":[{\"name\":\"scanner\",\"card\":true}]}\n"});
  EXPECT_EQ(channel->ConnectionCount(), 1u);
  EXPECT_FALSE(line->closed);
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(PushChannelTest, OtherMessageIsLoggedAndReadingGoesOn) {
  handler->readers = {SCANNER};
  auto [connection, line] = page({R"({"type":"hello"})", R"({"type":"readers"})"});
  channel->approveSendingCardData(std::move(connection));
  EXPECT_EQ(log->lines, std::vector<std::string>{"Received incorrect input message: Type - hello"});
  EXPECT_EQ(channel->ConnectionCount(), 1u);
}

TEST_F(PushChannelTest, MessageWithoutTypeRepeatsThePreviousType) {
  handler->readers = {SCANNER};
  // Three wrong messages give three equal log lines: "hello" itself, then "{}" and "null", which
  // carry no type and so show the one kept from the message before.
  auto [connection, line] = page({R"({"type":"hello"})", "{}", "null", R"({"type":"readers"})"});
  channel->approveSendingCardData(std::move(connection));
  EXPECT_EQ(log->lines, std::vector<std::string>(3, "Received incorrect input message: Type - hello"));
  EXPECT_EQ(channel->ConnectionCount(), 1u);
}

TEST_F(PushChannelTest, AnnouncementIsMatchedWithLetterCase) {
  auto [connection, line] = page({R"({"type":"READERS"})"});
  channel->approveSendingCardData(std::move(connection));
  // Only the first line is compared, because the script holds nothing after this message and what
  // the log gets from then on is not the point here.
  EXPECT_EQ(log->lines.front(), "Received incorrect input message: Type - READERS");
  EXPECT_EQ(channel->ConnectionCount(), 0u);
}

TEST_F(PushChannelTest, InvalidJsonIsLoggedAndCloses) {
  // The valid announcement in second place proves that reading stops at the bad message: if it
  // were still read, the page would be registered.
  auto [connection, line] = page({"not json", R"({"type":"readers"})"});
  channel->approveSendingCardData(std::move(connection));
  ASSERT_EQ(log->lines.size(), 1u);
  // "not json" starts like null, so the parser gives up at the second character. The rest of the
  // text is the parser's own wording and is left out of the comparison.
  EXPECT_TRUE(log->lines[0].starts_with("Websocket message read error: \"parse error at line 1, column 2")) << log->lines[0];
  EXPECT_TRUE(line->closed);
  EXPECT_TRUE(line->sent.empty());
  EXPECT_EQ(channel->ConnectionCount(), 0u);
}

TEST_F(PushChannelTest, ReadErrorIsLoggedQuotedAndCloses) {
  auto [connection, line] = page({api::Fail("closed \"by\" page")});
  channel->approveSendingCardData(std::move(connection));
  // The error text is put in quotes and its inner quotes are escaped, so the end of the message
  // stays recognisable in the log.
  EXPECT_EQ(log->lines, std::vector<std::string>{R"(Websocket message read error: "closed \"by\" page")"});
  EXPECT_TRUE(line->closed);
  EXPECT_EQ(channel->ConnectionCount(), 0u);
}

TEST_F(PushChannelTest, ReadersAreFirstAskedOneTickAfterTheAnnouncementThenOnEveryTick) {
  const auto start = clock.now;
  // One answer for each tick: an error and an empty list both mean asking again at the next tick,
  // and the third answer ends the wait with a single send.
  handler->readers = {api::Fail("no service"), std::vector<model::Reader>{}, SCANNER};
  auto [connection, line] = page();
  EXPECT_TRUE(channel->waitUntilSendReaders(*connection));
  // The first question comes at 3 s and not at 0 s, since the wait begins with a full period.
  EXPECT_EQ(handler->readersAskedAt, (std::vector{start + 3s, start + 6s, start + 9s}));
  EXPECT_EQ(line->sent.size(), 1u);
  EXPECT_TRUE(log->lines.empty());  // neither errors nor empty lists are logged
}

TEST_F(PushChannelTest, FailedReadersSendIsLoggedClosesAndDoesNotRegister) {
  handler->readers = {SCANNER};
  auto [connection, line] = page({R"({"type":"readers"})"});
  // Reading still works and readers are found; only the send fails, so registration has to depend
  // on its result.
  line->failSends = true;
  channel->approveSendingCardData(std::move(connection));
  EXPECT_EQ(log->lines, std::vector<std::string>{R"(Websocket message send error: "write: broken \"pipe\"")"});
  EXPECT_TRUE(line->closed);
  EXPECT_EQ(channel->ConnectionCount(), 0u);
}

// Broadcast passes.

TEST_F(PushChannelTest, PassWithoutPagesDoesNotAskTheDevice) {
  channel->sendMessageIfNecessary();
  EXPECT_EQ(handler->dataCalls, 0);
}

TEST_F(PushChannelTest, NewRecordIsSentOnceToEveryPage) {
  auto first = registered();
  auto second = registered();
  // Both pages remember for themselves what they were last sent, so the second pass has nothing
  // new for either.
  handler->data = {record("1")};
  channel->sendMessageIfNecessary();
  channel->sendMessageIfNecessary();
  EXPECT_EQ(first->sent, std::vector{dataMessage(record("1"))});
  EXPECT_EQ(second->sent, std::vector{dataMessage(record("1"))});
  EXPECT_EQ(handler->dataCalls, 2);  // one device call per pass, however many pages
}

TEST_F(PushChannelTest, ChangedRecordIsSentAgain) {
  auto line = registered();
  handler->data = {record("1"), record("2")};
  channel->sendMessageIfNecessary();
  channel->sendMessageIfNecessary();
  EXPECT_EQ(line->sent, (std::vector{dataMessage(record("1")), dataMessage(record("2"))}));
}

TEST_F(PushChannelTest, RecordDifferingOnlyInGenderIsSentAgain) {
  auto line = registered();
  auto changed = record("1");
  // Comparing records by number alone would miss this change and leave the page with the old
  // gender.
  changed.Gender = 1;
  handler->data = {record("1"), changed};
  channel->sendMessageIfNecessary();
  channel->sendMessageIfNecessary();
  EXPECT_EQ(line->sent.size(), 2u);
}

TEST_F(PushChannelTest, EmptyRecordSendsNothingAndResetsSoTheSameRecordIsSentAgain) {
  auto line = registered();
  // Pass one sends the record, pass two sends nothing but forgets it, and pass three sends it
  // again: two messages from three passes.
  handler->data = {record("1"), model::Policy{}, record("1")};
  for (int i = 0; i < 3; ++i) channel->sendMessageIfNecessary();
  EXPECT_EQ(line->sent, (std::vector{dataMessage(record("1")), dataMessage(record("1"))}));
}

TEST_F(PushChannelTest, DeviceErrorSendsNothingAndResetsEveryPage) {
  auto first = registered();
  auto second = registered();
  // An error acts like an empty record: nothing is sent or logged, and both pages forget the last
  // record, so each ends with two messages.
  handler->data = {record("1"), api::Fail("Card read data error"), record("1")};
  for (int i = 0; i < 3; ++i) channel->sendMessageIfNecessary();
  EXPECT_EQ(first->sent.size(), 2u);
  EXPECT_EQ(second->sent.size(), 2u);
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(PushChannelTest, PageRegisteredLaterGetsTheCurrentRecordAlone) {
  auto first = registered();
  // This single answer serves both passes. The first page already has the record on the second
  // pass, while the new page has been sent nothing yet and gets it.
  handler->data = {record("1")};
  channel->sendMessageIfNecessary();
  auto second = registered();
  channel->sendMessageIfNecessary();
  EXPECT_EQ(first->sent.size(), 1u);
  EXPECT_EQ(second->sent, std::vector{dataMessage(record("1"))});
}

TEST_F(PushChannelTest, FailedSendIsLoggedThenThePageIsClosedAndRemoved) {
  auto gone = registered();
  auto staying = registered();
  // The failure must stay with this page: the other one still gets record 1 in the same pass and
  // record 2 in the next.
  gone->failSends = true;
  handler->data = {record("1"), record("2")};
  channel->sendMessageIfNecessary();
  EXPECT_EQ(log->lines, std::vector<std::string>{R"(Websocket message send error: "write: broken \"pipe\"")"});
  EXPECT_TRUE(gone->closed);
  EXPECT_EQ(channel->ConnectionCount(), 1u);

  channel->sendMessageIfNecessary();
  // Counts attempts and not successes, because a failing page has nothing in sent whether or not
  // it is tried again.
  EXPECT_EQ(gone->sendAttempts, 1);  // gone from later passes
  EXPECT_EQ(staying->sent, (std::vector{dataMessage(record("1")), dataMessage(record("2"))}));
  EXPECT_FALSE(staying->closed);
}

}  // namespace
}  // namespace extension::websocket
