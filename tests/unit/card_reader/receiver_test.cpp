#include "extension/card_reader/receiver.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/card_reader/fake_pcsc_service.h"

namespace extension::card_reader {
namespace {

using testing::FakePcscService;
using Calls = std::vector<std::string>;

// A card type that accepts every card (with `answer`) or none, counting the cards offered to it.
class FakeCardType final : public card_type::CardTypeHandler {
 public:
  explicit FakeCardType(std::optional<tlv::Bytes> answer) : answer_(std::move(answer)) {}

  api::Result<model::Policy> Decode(const tlv::Map&) const override { return model::Policy{}; }
  api::Result<tlv::Bytes> GetData(pcsc::CardConnection&) const override {
    ++reads;
    if (!answer_) return api::Fail("not a card of this type");
    return *answer_;
  }

  mutable int reads = 0;

 private:
  std::optional<tlv::Bytes> answer_;
};

const char* const NO_READERS_TEXT = "SCardListReaders failed: 0x8010002E (Cannot find a smart card reader.)";
const char* const NO_SERVICE_TEXT = "SCardEstablishContext failed: 0x8010001D (Service not available.)";

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_shared<FakePcscService>();
    refusing = std::make_shared<FakeCardType>(std::nullopt);
    accepting = std::make_shared<FakeCardType>(tlv::Bytes{0x70, 0x00, 0x90, 0x00});
  }

  CardReaderReceiver makeReceiver() {
    return CardReaderReceiver(service, {{"ACard", refusing}, {"BCard", accepting}});
  }

  std::shared_ptr<FakePcscService> service;
  std::shared_ptr<FakeCardType> refusing;
  std::shared_ptr<FakeCardType> accepting;
};

TEST_F(ReceiverTest, DestroyWithoutContextMakesNoCall) {
  auto receiver = makeReceiver();
  receiver.Destroy();
  EXPECT_EQ(service->calls, Calls{});
}

TEST_F(ReceiverTest, DestroyReleasesTheContext) {
  service->readers = {};
  auto receiver = makeReceiver();
  ASSERT_TRUE(receiver.GetReaders().has_value());
  receiver.Destroy();
  EXPECT_EQ(service->calls, (Calls{"Establish 1", "List 1", "Release 1"}));
  EXPECT_EQ(service->LiveContexts(), 0u);
}

TEST_F(ReceiverTest, ReadersInServiceOrderWithCardFlags) {
  service->readers = {"R2", "R1", "R3"};
  service->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  auto receiver = makeReceiver();
  const auto readers = receiver.GetReaders();
  ASSERT_TRUE(readers.has_value());
  EXPECT_EQ(*readers, (std::vector<model::Reader>{{"R2", true}, {"R1", false}, {"R3", true}}));
}

TEST_F(ReceiverTest, NoReaderListedGivesEmptyListWithoutError) {
  auto receiver = makeReceiver();
  const auto readers = receiver.GetReaders();
  ASSERT_TRUE(readers.has_value());
  EXPECT_TRUE(readers->empty());
}

TEST_F(ReceiverTest, FailedConnectRecreatesTheContextAndConnectsOnceMore) {
  service->readers = {"R1", "R2"};
  service->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  auto receiver = makeReceiver();
  ASSERT_TRUE(receiver.GetReaders().has_value());
  EXPECT_EQ(service->calls, (Calls{"Establish 1", "List 1", "Connect 1 R1", "Cancel 1", "Release 1", "Establish 2",
                                   "Connect 2 R1", "Connect 2 R2", "Disconnect"}));
}

TEST_F(ReceiverTest, CardThatConnectsOnSecondTryIsPresent) {
  service->readers = {"R1"};
  service->connectCodes["R1"].next = {testing::REMOVED_CARD};
  auto receiver = makeReceiver();
  const auto readers = receiver.GetReaders();
  ASSERT_TRUE(readers.has_value());
  EXPECT_EQ(*readers, (std::vector<model::Reader>{{"R1", true}}));
}

TEST_F(ReceiverTest, NoReadersFailsAfterTwoListsWithOneRecreation) {
  service->listCodes.otherwise = testing::NO_READERS;
  auto receiver = makeReceiver();
  const auto readers = receiver.GetReaders();
  ASSERT_FALSE(readers.has_value());
  EXPECT_EQ(readers.error().text, NO_READERS_TEXT);
  EXPECT_EQ(service->calls,
            (Calls{"Establish 1", "List 1", "Cancel 1", "Release 1", "Establish 2", "List 2"}));
}

TEST_F(ReceiverTest, ListFailureThenRecoveryOnTheNewContext) {
  service->readers = {"R1"};
  service->listCodes.next = {testing::NO_SERVICE};
  auto receiver = makeReceiver();
  const auto readers = receiver.GetReaders();
  ASSERT_TRUE(readers.has_value());
  EXPECT_EQ(*readers, (std::vector<model::Reader>{{"R1", true}}));
}

TEST_F(ReceiverTest, EstablishFailurePassesOnAndIsTriedAgainNextTime) {
  service->readers = {"R1"};
  service->establishCodes.next = {testing::NO_SERVICE};
  auto receiver = makeReceiver();
  const auto failed = receiver.GetReaders();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, NO_SERVICE_TEXT);
  EXPECT_TRUE(receiver.GetReaders().has_value());
}

TEST_F(ReceiverTest, FailedRecreationLeavesNoContextBehind) {
  service->readers = {"R1"};
  service->listCodes.next = {testing::NO_SERVICE};
  service->establishCodes.next = {0, testing::NO_SERVICE};
  auto receiver = makeReceiver();
  const auto failed = receiver.GetReaders();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, NO_SERVICE_TEXT);
  EXPECT_EQ(service->LiveContexts(), 0u);
  EXPECT_TRUE(receiver.GetReaders().has_value());  // a fresh context
}

TEST_F(ReceiverTest, ConnectAfterFailedRecreationEstablishesFirst) {
  service->readers = {"R1", "R2"};
  service->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  service->establishCodes.next = {0, testing::NO_SERVICE};
  auto receiver = makeReceiver();
  const auto readers = receiver.GetReaders();
  ASSERT_TRUE(readers.has_value());
  EXPECT_EQ(*readers, (std::vector<model::Reader>{{"R1", false}, {"R2", true}}));
  EXPECT_EQ(service->calls, (Calls{"Establish 1", "List 1", "Connect 1 R1", "Cancel 1", "Release 1",
                                   "Establish failed", "Establish 2", "Connect 2 R2", "Disconnect"}));
}

TEST_F(ReceiverTest, HundredsOfEmptyReaderChecksKeepOneLiveContext) {
  service->readers = {"R1", "R2"};
  service->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  service->connectCodes["R2"].otherwise = testing::NO_SMARTCARD;
  auto receiver = makeReceiver();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(receiver.GetReaders().has_value());
  EXPECT_EQ(service->established.size(), 601u);
  EXPECT_EQ(service->LiveContexts(), 1u);
}

TEST_F(ReceiverTest, GetDataReadsTheFirstReaderOnly) {
  service->readers = {"R1", "R2"};
  service->connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  auto receiver = makeReceiver();
  const auto record = receiver.GetData();
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text, "Card read data error");
  for (const auto& call : service->calls) EXPECT_EQ(call.find("R2"), std::string::npos) << call;
}

TEST_F(ReceiverTest, GetDataWithoutReadersIsCardReadDataError) {
  auto receiver = makeReceiver();
  const auto record = receiver.GetData();
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text, "Card read data error");
}

TEST_F(ReceiverTest, GetDataPassesListFailureOn) {
  service->listCodes.otherwise = testing::NO_READERS;
  auto receiver = makeReceiver();
  const auto record = receiver.GetData();
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text, NO_READERS_TEXT);
}

TEST_F(ReceiverTest, GetDataOfUnknownCardIsCardReadDataErrorAndDisconnects) {
  service->readers = {"R1"};
  auto receiver = CardReaderReceiver(service, {{"ACard", refusing}});
  const auto record = receiver.GetData();
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text, "Card read data error");
  EXPECT_EQ(service->disconnects, 1);
}

TEST_F(ReceiverTest, GetDataGivesAcceptingNameAndAnswerAndDisconnects) {
  service->readers = {"R1"};
  auto receiver = makeReceiver();
  const auto record = receiver.GetData();
  ASSERT_TRUE(record.has_value()) << record.error().text;
  EXPECT_EQ(*record, (card_type::CardRecord{"BCard", {0x70, 0x00, 0x90, 0x00}}));
  EXPECT_EQ(service->disconnects, 1);
}

TEST_F(ReceiverTest, TypeThatReadTheLastCardIsTriedFirst) {
  service->readers = {"R1"};
  auto receiver = makeReceiver();
  ASSERT_TRUE(receiver.GetData().has_value());
  ASSERT_TRUE(receiver.GetData().has_value());
  EXPECT_EQ(refusing->reads, 1);
  EXPECT_EQ(accepting->reads, 2);
}

TEST_F(ReceiverTest, OverlappingCallsNeverMeetInTheService) {
  service->readers = {"R1", "R2"};
  service->connectCodes["R2"].otherwise = testing::NO_SMARTCARD;
  auto receiver = makeReceiver();
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&receiver, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) (void)receiver.GetReaders();
        else (void)receiver.GetData();
      }
    });
  }
  for (auto& task : tasks) task.join();
  receiver.Destroy();
  EXPECT_EQ(service->LiveContexts(), 0u);
}

}  // namespace
}  // namespace extension::card_reader
