/*
 * Drives the card reader receiver against a scripted fake of the smart card service and checks its
 * results, the exact service calls it makes, its log lines and its status. A test first sets the
 * fake's readers and result codes, then builds a receiver and calls it. In those codes `next` is
 * used up one call at a time, and `otherwise` answers once it is empty. Fake card types stand in
 * for the decoders and record in one shared list which of them saw the card. The expected call
 * lists pin one recovery rule: a failed list or connect drops the context, opens a new one and
 * tries once more.
 */
#include "extension/card_reader/receiver.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/captured_log.h"
#include "tests/unit/card_reader/fake_pcsc_service.h"

// Policies name only the fields a case sets; the rest stay empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace extension::card_reader {
namespace {

using testing::FakePcscService;
using Calls = std::vector<std::string>;

// A card type that accepts every card (with its own policy), refuses every card, accepts every card and
// cannot decode it, or sends the card one command (SELECT_COMMAND) and refuses it whatever the answer; it
// writes its name into `offers` for each card offered to it.
class FakeCardType final : public card_type::CardTypeHandler {
 public:
  // UNDECODABLE still claims the card, so it ends the search as ACCEPT does; REFUSE and SENDS let
  // the search go on.
  enum class Verdict { ACCEPT, REFUSE, UNDECODABLE, SENDS };
  static inline const pcsc::Bytes SELECT_COMMAND{0x00, 0xA4, 0x04, 0x00};

  FakeCardType(std::string name, Verdict verdict, std::vector<std::string>& offers)
      : name_(std::move(name)), verdict_(verdict), offers_(offers) {}

  std::string_view Name() const override { return name_; }
  card_type::CardRead Read(pcsc::CardConnection& card) const override {
    // Recorded before the verdict is looked at, so refusing types show up too. The list is held by
    // reference, which is why a const method can add to it.
    offers_.push_back(name_);
    // The answer is dropped on purpose: a failed command can then reach the receiver only through
    // the connection, not through what this type returns.
    if (verdict_ == Verdict::SENDS) (void)card.Transmit(SELECT_COMMAND);
    switch (verdict_) {
      case Verdict::ACCEPT: return model::Policy{.card = name_};
      case Verdict::REFUSE:
      case Verdict::SENDS: return std::nullopt;
      // The failure is wrapped in a Result so that the return value is not empty. An empty one
      // would mean "not my card" and send the receiver on to the next type.
      case Verdict::UNDECODABLE: return api::Result<model::Policy>(api::Fail("TLV Invalid: null"));
    }
    // None of the four verdicts gets here; it only gives the function a return after the switch.
    return std::nullopt;
  }

 private:
  const std::string name_;
  const Verdict verdict_;
  // Belongs to the fixture, which outlives the receivers and card types that a test body creates.
  std::vector<std::string>& offers_;
};

using Verdict = FakeCardType::Verdict;

// Whole error texts, compared exactly: the failed call, its code in hex and the meaning of the
// code.
const char* const NO_READERS_TEXT = "SCardListReaders failed: 0x8010002E (Cannot find a smart card reader.)";
const char* const NO_SERVICE_TEXT = "SCardEstablishContext failed: 0x8010001D (Service not available.)";

class ReceiverTest : public ::testing::Test {
 protected:
  // The receiver shares this service, so a test can change readers and codes between two calls of
  // the same receiver.
  void SetUp() override { service_ = std::make_shared<FakePcscService>(); }

  std::shared_ptr<const FakeCardType> MakeCardType(std::string name, Verdict verdict) {
    return std::make_shared<FakeCardType>(std::move(name), verdict, offers_);
  }

  // The refusing type comes first, so a successful read gives "BCard" and has passed over one type
  // on the way.
  CardReaderReceiver MakeReceiver() {
    return CardReaderReceiver(log_, service_,
                              {MakeCardType("ACard", Verdict::REFUSE), MakeCardType("BCard", Verdict::ACCEPT)});
  }

  testing_log::CapturedLog log_;
  std::shared_ptr<FakePcscService> service_;
  std::vector<std::string> offers_;  // the card type names a card was offered to, in order
};

// The empty call list also shows that building a receiver opens no context; the first call that
// needs one does.
TEST_F(ReceiverTest, DestroyWithoutContextMakesNoCall) {
  auto receiver = MakeReceiver();
  receiver.Destroy();
  EXPECT_EQ(service_->calls, Calls{});
}

TEST_F(ReceiverTest, DestroyReleasesTheContext) {
  service_->readers = {};
  auto receiver = MakeReceiver();
  ASSERT_TRUE(receiver.GetReaders().has_value());
  receiver.Destroy();
  // The context outlives GetReaders and is kept for the next call; only Destroy gives it back.
  // With no reader listed there is no Connect in between.
  EXPECT_EQ(service_->calls, (Calls{"Establish 1", "List 1", "Release 1"}));
  EXPECT_EQ(service_->LiveContexts(), 0u);
}

TEST_F(ReceiverTest, ReadersInServiceOrderWithCardFlags) {
  // Neither sorted nor reversed, so a receiver that reordered the names would fail the comparison.
  service_->readers = {"R2", "R1", "R3"};
  // Set as `otherwise` because a failed connect is tried again: a single failure in `next` would
  // leave R1 flagged as having a card.
  service_->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  auto receiver = MakeReceiver();
  const auto readers = receiver.GetReaders();
  ASSERT_TRUE(readers.has_value());
  EXPECT_EQ(*readers, (std::vector<model::Reader>{{"R2", true}, {"R1", false}, {"R3", true}}));
}

// An empty list that the service returns with success is a result. The code for "no readers" is a
// failure instead, as a later test shows.
TEST_F(ReceiverTest, NoReaderListedGivesEmptyListWithoutError) {
  auto receiver = MakeReceiver();
  const auto readers = receiver.GetReaders();
  ASSERT_TRUE(readers.has_value());
  EXPECT_TRUE(readers->empty());
}

TEST_F(ReceiverTest, FailedConnectRecreatesTheContextAndConnectsOnceMore) {
  service_->readers = {"R1", "R2"};
  service_->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  auto receiver = MakeReceiver();
  ASSERT_TRUE(receiver.GetReaders().has_value());
  // R1 fails on context 1 and again on context 2, which settles it as empty. R2 then uses context
  // 2 without another recreation, and its card is disconnected as soon as it has been seen.
  EXPECT_EQ(service_->calls, (Calls{"Establish 1", "List 1", "Connect 1 R1", "Cancel 1", "Release 1", "Establish 2",
                                    "Connect 2 R1", "Connect 2 R2", "Disconnect"}));
}

TEST_F(ReceiverTest, NoReadersFailsAfterTwoListsWithOneRecreation) {
  service_->listCodes.otherwise = testing::NO_READERS;
  auto receiver = MakeReceiver();
  const auto readers = receiver.GetReaders();
  ASSERT_FALSE(readers.has_value());
  EXPECT_EQ(readers.error().text, NO_READERS_TEXT);
  // Both lists fail and there is no third try. The second context is not cancelled or released
  // here, since nothing follows that would replace it.
  EXPECT_EQ(service_->calls, (Calls{"Establish 1", "List 1", "Cancel 1", "Release 1", "Establish 2", "List 2"}));
}

// One failed call of the service, and the receiver still lists the reader with its card.
struct RecoveryCase {
  const char* name;
  // Runs before the receiver exists and queues a single failure, so the retry meets the default
  // success. A plain function pointer is enough because the lambdas capture nothing.
  void (*failOnce)(FakePcscService&);
};

class ReceiverRecoveryTest : public ReceiverTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(ReceiverRecoveryTest, ReaderIsListedWithItsCard) {
  service_->readers = {"R1"};
  GetParam().failOnce(*service_);
  auto receiver = MakeReceiver();
  const auto readers = receiver.GetReaders();
  ASSERT_TRUE(readers.has_value());
  EXPECT_EQ(*readers, (std::vector<model::Reader>{{"R1", true}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiverRecoveryTest,
                         ::testing::Values(
                             // The card connects on the second try: it is present.
                             RecoveryCase{
                                 "CardThatConnectsOnSecondTry",
                                 [](FakePcscService& fake) { fake.connectCodes["R1"].next = {testing::REMOVED_CARD}; }},
                             // The list fails once: the new context lists again.
                             RecoveryCase{"ListFailureThenTheNewContext",
                                          [](FakePcscService& fake) { fake.listCodes.next = {testing::NO_SERVICE}; }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Establishing is not retried within a call: only one failure is queued, so a second try would
// have hidden it. The next call starts afresh and succeeds.
TEST_F(ReceiverTest, EstablishFailurePassesOnAndIsTriedAgainNextTime) {
  service_->readers = {"R1"};
  service_->establishCodes.next = {testing::NO_SERVICE};
  auto receiver = MakeReceiver();
  const auto failed = receiver.GetReaders();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, NO_SERVICE_TEXT);
  EXPECT_TRUE(receiver.GetReaders().has_value());
}

TEST_F(ReceiverTest, FailedRecreationLeavesNoContextBehind) {
  service_->readers = {"R1"};
  service_->listCodes.next = {testing::NO_SERVICE};
  // The 0 lets the first context open; the second code hits the one meant to replace it after the
  // failed list.
  service_->establishCodes.next = {0, testing::NO_SERVICE};
  auto receiver = MakeReceiver();
  const auto failed = receiver.GetReaders();
  ASSERT_FALSE(failed.has_value());
  // The caller gets the error of the recreation, not that of the list which led to it.
  EXPECT_EQ(failed.error().text, NO_SERVICE_TEXT);
  // The old context is released before a new one is asked for, so a failed recreation leaves none.
  EXPECT_EQ(service_->LiveContexts(), 0u);
  EXPECT_TRUE(receiver.GetReaders().has_value());  // a fresh context
}

// A failed recreation in the middle of the reader loop costs only the reader at hand: R1 counts as
// empty, and R2 opens a context for itself.
TEST_F(ReceiverTest, ConnectAfterFailedRecreationEstablishesFirst) {
  service_->readers = {"R1", "R2"};
  service_->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  service_->establishCodes.next = {0, testing::NO_SERVICE};
  auto receiver = MakeReceiver();
  const auto readers = receiver.GetReaders();
  ASSERT_TRUE(readers.has_value());
  EXPECT_EQ(*readers, (std::vector<model::Reader>{{"R1", false}, {"R2", true}}));
  // R1 gets no second connect because there was no context to try it on. The failed attempt uses
  // up no number, so R2's context is 2.
  EXPECT_EQ(service_->calls, (Calls{"Establish 1", "List 1", "Connect 1 R1", "Cancel 1", "Release 1",
                                    "Establish failed", "Establish 2", "Connect 2 R2", "Disconnect"}));
}

TEST_F(ReceiverTest, HundredsOfEmptyReaderChecksKeepOneLiveContext) {
  service_->readers = {"R1", "R2"};
  service_->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  service_->connectCodes["R2"].otherwise = testing::NO_SMARTCARD;
  auto receiver = MakeReceiver();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(receiver.GetReaders().has_value());
  // One context at the start, then one recreation for each of the two empty readers in each check:
  // 1 + 300 * 2 = 601.
  EXPECT_EQ(service_->established.size(), 601u);
  // Each recreation releases the context it replaces, so 600 of the 601 are gone and only the
  // newest is left.
  EXPECT_EQ(service_->LiveContexts(), 1u);
}

TEST_F(ReceiverTest, GetDataReadsTheFirstReaderOnly) {
  service_->readers = {"R1", "R2"};
  // R2 keeps the default code and would connect, so a receiver that moved on to it would return a
  // policy here.
  service_->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  auto receiver = MakeReceiver();
  const auto record = receiver.GetData();
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text, "Card read data error");
  for (const auto& call : service_->calls) EXPECT_EQ(call.find("R2"), std::string::npos) << call;
}

struct GetDataFailureCase {
  const char* name;
  // Sets up the fake before the receiver is built; an empty body keeps the default of no readers.
  void (*script)(FakePcscService&);
  // The whole error text: a generic one when the list is empty, the service's own when listing
  // fails.
  const char* text;
};

class GetDataFailureTest : public ReceiverTest, public ::testing::WithParamInterface<GetDataFailureCase> {};

TEST_P(GetDataFailureTest, FailsWithTheText) {
  GetParam().script(*service_);
  auto receiver = MakeReceiver();
  const auto record = receiver.GetData();
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetDataFailureTest,
                         ::testing::Values(GetDataFailureCase{"WithoutReadersIsCardReadDataError",
                                                              [](FakePcscService&) {}, "Card read data error"},
                                           GetDataFailureCase{"ListFailureIsPassedOn",
                                                              [](FakePcscService& fake) {
                                                                // Has to fail each time: after a single failure the
                                                                // second list would succeed with no readers and give
                                                                // the generic text instead.
                                                                fake.listCodes.otherwise = testing::NO_READERS;
                                                              },
                                                              NO_READERS_TEXT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, GetDataOfUnknownCardIsCardReadDataErrorAndDisconnects) {
  service_->readers = {"R1"};
  auto receiver = CardReaderReceiver(log_, service_, {MakeCardType("ACard", Verdict::REFUSE)});
  const auto record = receiver.GetData();
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text, "Card read data error");
  // The connection is closed even though no type took the card; otherwise the card would stay held
  // after a failed read.
  EXPECT_EQ(service_->disconnects, 1);
}

// An empty reader is told apart from a fault by a mark, not by its text, which stays every page's.
TEST_F(ReceiverTest, OnlyAnEmptyReaderIsMarkedAsNoCard) {
  service_->readers = {"R1"};
  service_->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  const auto empty = MakeReceiver().GetData();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "Card read data error");
  EXPECT_TRUE(empty.error().noCard);

  // With its code gone R1 connects again, so this failure comes from the card type and must not
  // carry the mark.
  service_->connectCodes.clear();
  const auto unknown = CardReaderReceiver(log_, service_, {MakeCardType("ACard", Verdict::REFUSE)}).GetData();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_FALSE(unknown.error().noCard);

  // A missing reader is not an empty one, so the mark stays off although the text is the same.
  service_->readers = {};
  const auto noReader = MakeReceiver().GetData();
  ASSERT_FALSE(noReader.has_value());
  EXPECT_FALSE(noReader.error().noCard);
}

TEST_F(ReceiverTest, GetDataGivesThePolicyOfTheAcceptingTypeAndDisconnects) {
  service_->readers = {"R1"};
  auto receiver = MakeReceiver();
  const auto policy = receiver.GetData();
  ASSERT_TRUE(policy.has_value()) << policy.error().text;
  EXPECT_EQ(policy->card, "BCard");
  // Two types were offered the card but there is one disconnect: they share the connection, which
  // closes after the search.
  EXPECT_EQ(service_->disconnects, 1);
}

TEST_F(ReceiverTest, TypesAreTriedInTheGivenOrderUntilOneAccepts) {
  service_->readers = {"R1"};
  auto receiver = CardReaderReceiver(log_, service_,
                                     {MakeCardType("CCard", Verdict::REFUSE), MakeCardType("ACard", Verdict::REFUSE),
                                      MakeCardType("BCard", Verdict::ACCEPT), MakeCardType("DCard", Verdict::ACCEPT)});
  const auto policy = receiver.GetData();
  ASSERT_TRUE(policy.has_value()) << policy.error().text;
  EXPECT_EQ(policy->card, "BCard");
  // The given order is not alphabetical, so sorting would show. DCard would accept as well but is
  // never asked, because the search ends at BCard.
  EXPECT_EQ(offers_, (std::vector<std::string>{"CCard", "ACard", "BCard"}));
}

TEST_F(ReceiverTest, TypeThatReadTheLastCardIsTriedFirstThenTheGivenOrder) {
  service_->readers = {"R1"};
  auto receiver = CardReaderReceiver(log_, service_,
                                     {MakeCardType("ACard", Verdict::REFUSE), MakeCardType("BCard", Verdict::REFUSE),
                                      MakeCardType("CCard", Verdict::ACCEPT)});
  ASSERT_TRUE(receiver.GetData().has_value());
  ASSERT_TRUE(receiver.GetData().has_value());
  // The first read goes through all three types, the second asks CCard alone. The order is
  // remembered in the receiver, so both reads have to use the same one.
  EXPECT_EQ(offers_, (std::vector<std::string>{"ACard", "BCard", "CCard", "CCard"}));
}

TEST_F(ReceiverTest, AcceptedCardThatCannotBeDecodedEndsTheSearchWithItsFailure) {
  service_->readers = {"R1"};
  auto receiver = CardReaderReceiver(
      log_, service_, {MakeCardType("ACard", Verdict::UNDECODABLE), MakeCardType("BCard", Verdict::ACCEPT)});
  const auto policy = receiver.GetData();
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error().text, "TLV Invalid: null");
  EXPECT_EQ(offers_, std::vector<std::string>{"ACard"});
  EXPECT_EQ(service_->disconnects, 1);
  // The type that took the card goes first next time, even though it could not decode it.
  (void)receiver.GetData();
  EXPECT_EQ(offers_, (std::vector<std::string>{"ACard", "ACard"}));
}

TEST_F(ReceiverTest, OverlappingCallsNeverMeetInTheService) {
  service_->readers = {"R1", "R2"};
  // The empty R2 makes each GetReaders replace the context, so contexts change while the other
  // threads want to read R1.
  service_->connectCodes["R2"].otherwise = testing::NO_SMARTCARD;
  auto receiver = MakeReceiver();
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop changes it. The receiver is taken by reference,
    // which holds because the threads are joined before it goes away.
    tasks.emplace_back([&receiver, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0)
          (void)receiver.GetReaders();
        else
          (void)receiver.GetData();
      }
    });
  }
  // Joined before Destroy, so that no call can open a context after the release that the last
  // check counts on.
  for (auto& task : tasks) task.join();
  receiver.Destroy();
  EXPECT_EQ(service_->LiveContexts(), 0u);
}

// The receiver's log lines and /status view: what IT sees when a workstation "does not read cards".
class ReceiverLogTest : public ReceiverTest {};

TEST_F(ReceiverLogTest, ReaderListIsLoggedWhenItChangesByNameOnly) {
  auto receiver = MakeReceiver();
  // R1 never has a card, yet it is logged: the line depends on the names listed, not on the cards
  // in them.
  service_->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  for (const auto& readers : std::vector<std::vector<std::string>>{{}, {}, {"R1"}, {"R1"}, {"R1", "R \"2\""}}) {
    service_->readers = readers;
    ASSERT_TRUE(receiver.GetReaders().has_value());
  }
  service_->listCodes.otherwise = testing::NO_READERS;  // pcsc-lite's way of saying there are none
  EXPECT_FALSE(receiver.GetReaders().has_value());
  service_->listCodes.otherwise = 0;
  service_->readers = {};
  ASSERT_TRUE(receiver.GetReaders().has_value());
  // Seven calls give four lines. The repeated lists add nothing, and the failed list and the empty
  // one after it add a single "none" between them. Quotes inside a reader name are escaped.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Card readers: none", "Card readers: \"R1\"",
                                                    "Card readers: \"R1\", \"R \\\"2\\\"\"", "Card readers: none"}));
}

struct FailureCase {
  const char* name;
  std::int64_t connectCode;  // 0: the card connects, and no card type recognises it
  // What the only card type does; it matters only if the connect succeeds.
  Verdict verdict;
  std::string line;  // logged once for two failed reads
};

class ReadFailureLogTest : public ReceiverLogTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReadFailureLogTest, FailedReadIsLoggedOnceWithItsReason) {
  service_->readers = {"R1"};
  // Used for each connect, so the retry fails too and both reads end in the same way.
  service_->connectCodes["R1"].otherwise = GetParam().connectCode;
  auto receiver = CardReaderReceiver(log_, service_, {MakeCardType("ACard", GetParam().verdict)});
  EXPECT_FALSE(receiver.GetData().has_value());
  EXPECT_FALSE(receiver.GetData().has_value());
  // The second read repeats the first failure and adds no line. The reason in parentheses is for
  // the log; the generic text that callers get does not have it.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Card readers: \"R1\"", GetParam().line}));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ReadFailureLogTest,
    ::testing::Values(
        FailureCase{
            "NoCard", testing::NO_SMARTCARD, Verdict::ACCEPT,
            "Card read error: \"Card read data error (SCardConnect failed: 0x8010000C (No smart card inserted.))\""},
        FailureCase{"UnknownCard", 0, Verdict::REFUSE,
                    "Card read error: \"Card read data error (no card type recognised the card)\""},
        FailureCase{"Undecodable", 0, Verdict::UNDECODABLE,
                    "Card read error: \"TLV Invalid: null (ACard could not decode it)\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverLogTest, AFailureIsLoggedAgainOnlyAfterAnotherFailure) {
  constexpr std::int64_t UNRESPONSIVE_CARD = 0x80100066;
  service_->readers = {"R1"};
  auto& connect = service_->connectCodes["R1"];
  auto receiver = MakeReceiver();
  // Each read that fails to connect tries twice.
  for (const std::int64_t code :
       {testing::NO_SMARTCARD, std::int64_t{0}, testing::NO_SMARTCARD, UNRESPONSIVE_CARD, testing::NO_SMARTCARD}) {
    // Two codes cover the connect and its retry, so nothing is left over for the next read. For 0
    // the queue stays empty and the card connects.
    if (code != 0) connect.next = {code, code};
    EXPECT_EQ(receiver.GetData().has_value(), code == 0);
  }
  const auto lines = log_.Lines();
  // The reader list comes first, then three failures from five reads: the first empty reader, the
  // unresponsive card and the empty reader after it. The third read matches the last logged
  // failure, and the success in between does not reset that.
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_NE(lines[1].find("0x8010000C"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("0x80100066"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("0x8010000C"), std::string::npos) << lines[3];
}

TEST_F(ReceiverLogTest, StatusFollowsTheReaderListAndTheLastRead) {
  using model::CardReaderStatus;
  auto receiver = CardReaderReceiver(log_, service_, {MakeCardType("ACard", Verdict::REFUSE)});
  EXPECT_EQ(receiver.Status(), (CardReaderStatus{.state = "no_reader", .readers = {}, .error = "", .reader = ""}));
  service_->readers = {"R1"};
  // The new reader shows up without any read in between, so Status asks the service itself.
  EXPECT_EQ(receiver.Status(), (CardReaderStatus{.state = "ready", .readers = {"R1"}, .error = "", .reader = ""}));
  EXPECT_FALSE(receiver.GetData().has_value());  // a card nobody can read
  EXPECT_EQ(receiver.Status(), (CardReaderStatus{.state = "error",
                                                 .readers = {"R1"},
                                                 .error = "Card read data error (no card type recognised the card)",
                                                 .reader = "R1"}));
  service_->connectCodes["R1"].otherwise = testing::REMOVED_CARD;  // taken out: an empty reader is no fault
  EXPECT_FALSE(receiver.GetData().has_value());
  // The empty reader clears the earlier error, but the name of the last reader used stays.
  EXPECT_EQ(receiver.Status(), (CardReaderStatus{.state = "ready", .readers = {"R1"}, .error = "", .reader = "R1"}));
  service_->establishCodes.otherwise = testing::NO_SERVICE;
  // Status reports a failed establish although a read came before it, so it opens its own context
  // rather than relying on the receiver's. The readers are unknown then, and the last reader is
  // still named.
  EXPECT_EQ(receiver.Status(),
            (CardReaderStatus{.state = "error", .readers = {}, .error = NO_SERVICE_TEXT, .reader = "R1"}));
}

TEST_F(ReceiverLogTest, CardTakenOutDuringTheReadIsNeitherAnUnknownCardNorAFault) {
  using model::CardReaderStatus;
  service_->readers = {"R1"};
  // One failed command for each of the two types, since both send before they refuse.
  service_->script = {{.command = FakeCardType::SELECT_COMMAND, .code = testing::REMOVED_CARD},
                      {.command = FakeCardType::SELECT_COMMAND, .code = testing::REMOVED_CARD}};
  auto receiver = CardReaderReceiver(log_, service_,
                                     {MakeCardType("ACard", Verdict::SENDS), MakeCardType("BCard", Verdict::SENDS)});
  const auto record = receiver.GetData();
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text, "Card read data error");
  // Both types refused, yet the reason logged is the failed command, not an unrecognised card.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Card readers: \"R1\"",
                              "Card read error: \"Card read data error (SCardTransmit failed: 0x80100069 (Card was "
                              "removed.))\""}));
  EXPECT_EQ(receiver.Status(), (CardReaderStatus{.state = "ready", .readers = {"R1"}, .error = "", .reader = "R1"}));
}

TEST_F(ReceiverLogTest, StatusIsReadyAgainOnceTheServiceListsAfterItFailedARead) {
  using model::CardReaderStatus;
  service_->readers = {"R1"};
  auto receiver = MakeReceiver();
  // Two failures because a read lists again after recreating the context; a single one would be
  // recovered from. Both are used up before Status lists.
  service_->listCodes.next = {testing::NO_SERVICE, testing::NO_SERVICE};  // the daemon gone during a read
  EXPECT_FALSE(receiver.GetData().has_value());
  // The reader is empty because the read failed before it came to one.
  EXPECT_EQ(receiver.Status(), (CardReaderStatus{.state = "ready", .readers = {"R1"}, .error = "", .reader = ""}));
}

TEST_F(ReceiverLogTest, StatusConnectsToNoCardAndKeepsNoContext) {
  service_->readers = {"R1"};
  auto receiver = MakeReceiver();
  (void)receiver.Status();
  EXPECT_EQ(service_->connects, 0);
  // The context that Status opens for its list is released again before it returns.
  EXPECT_EQ(service_->LiveContexts(), 0U);
}

}  // namespace
}  // namespace extension::card_reader
