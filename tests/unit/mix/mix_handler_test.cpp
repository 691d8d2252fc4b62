#include "extension/mix/handler.h"

#include <gtest/gtest.h>

namespace extension::mix {
namespace {

// One side of the combined handler: answers what the test sets and records the calls it gets.
class ScriptedSide final : public api::Handler {
 public:
  explicit ScriptedSide(std::string name, std::vector<std::string>& calls) : name(std::move(name)), calls(calls) {}

  api::Result<model::Policy> data = model::Policy{};
  api::Result<std::vector<model::Reader>> readers = std::vector<model::Reader>{};
  std::vector<model::DeviceStatus> status;

  void Destroy() override { calls.push_back(name + ".Destroy"); }
  api::Result<model::Policy> GetData() override {
    calls.push_back(name + ".GetData");
    return data;
  }
  api::Result<std::vector<model::Reader>> GetReaders() override {
    calls.push_back(name + ".GetReaders");
    return readers;
  }
  std::vector<model::DeviceStatus> GetStatus() override {
    calls.push_back(name + ".GetStatus");
    return status;
  }
  void Init(const model::config::DeviceConfig& config) override {
    calls.push_back(name + ".Init " + config.SerialPort);
  }

 private:
  std::string name;
  std::vector<std::string>& calls;
};

model::Policy Record(std::string device, std::string number) {
  model::Policy policy;
  policy.Device = std::move(device);
  policy.Number = std::move(number);
  policy.Name = "Иван";
  policy.Surname = "Петров";
  return policy;
}

class MixHandlerTest : public testing::Test {
 protected:
  std::vector<std::string> calls;
  std::shared_ptr<ScriptedSide> card = std::make_shared<ScriptedSide>("card", calls);
  std::shared_ptr<ScriptedSide> scanner = std::make_shared<ScriptedSide>("scanner", calls);
  MixScannerHandler handler{card, scanner};
};

using Readers = std::vector<model::Reader>;

struct ReadersCase {
  const char* name;
  api::Result<Readers> cardReaders;
  Readers scannerReaders;
  Readers expected;
};

class MixReadersTest : public MixHandlerTest, public testing::WithParamInterface<ReadersCase> {};

TEST_P(MixReadersTest, ListsCardReadersThenTheScanner) {
  card->readers = GetParam().cardReaders;
  scanner->readers = GetParam().scannerReaders;
  const auto readers = handler.GetReaders();
  ASSERT_TRUE(readers);
  EXPECT_EQ(*readers, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MixReadersTest,
    testing::Values(ReadersCase{"both", Readers{{"R1", true}, {"R2", false}}, Readers{{"scanner", true}},
                                Readers{{"R1", true}, {"R2", false}, {"scanner", true}}},
                    ReadersCase{"card_side_fails", api::Fail("Service not available"), Readers{{"scanner", true}},
                                Readers{{"scanner", true}}},
                    ReadersCase{"card_side_fails_no_port", api::Fail("Service not available"), Readers{}, Readers{}},
                    ReadersCase{"nothing_attached", Readers{}, Readers{}, Readers{}},
                    ReadersCase{"cards_only", Readers{{"R1", false}}, Readers{}, Readers{{"R1", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixHandlerTest, ServedScanWinsAndTheCardIsNotAsked) {
  scanner->data = Record("BARCODE_SCANNER", "1234567890123456");
  card->data = Record("CARD_READER", "999");
  const auto data = handler.GetData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Device, "BARCODE_SCANNER");
  EXPECT_EQ(calls, std::vector<std::string>{"scanner.GetData"});
}

struct FallbackCase {
  const char* name;
  api::Result<model::Policy> cardData;
};

class MixFallbackTest : public MixHandlerTest, public testing::WithParamInterface<FallbackCase> {};

TEST_P(MixFallbackTest, WithoutAServedScanTheCardSideAnswersUnchanged) {
  model::Policy scanWithoutNumber = Record("BARCODE_SCANNER", "");
  scanner->data = scanWithoutNumber;
  card->data = GetParam().cardData;
  EXPECT_EQ(handler.GetData(), GetParam().cardData);
  EXPECT_EQ(calls, (std::vector<std::string>{"scanner.GetData", "card.GetData"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, MixFallbackTest,
                         testing::Values(FallbackCase{"card_record", Record("CARD_READER", "777")},
                                         FallbackCase{"card_error", api::Fail("Card read data error")},
                                         FallbackCase{"card_empty", model::Policy{}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixHandlerTest, InitStartsOnlyTheScannerSide) {
  handler.Init({"/dev/ttyACM0"});
  EXPECT_EQ(calls, std::vector<std::string>{"scanner.Init /dev/ttyACM0"});
}

TEST_F(MixHandlerTest, DestroyReleasesTheCardSideFirst) {
  handler.Destroy();
  EXPECT_EQ(calls, (std::vector<std::string>{"card.Destroy", "scanner.Destroy"}));
}

TEST_F(MixHandlerTest, StatusListsTheCardSideThenTheScannerAndReadsNothing) {
  card->status = {model::CardReaderStatus{.State = "no_reader", .Readers = {}, .Error = ""}};
  scanner->status = {model::ScannerStatus{.Port = "COM3", .State = "ready", .Error = ""}};
  const std::vector<model::DeviceStatus> want = {card->status[0], scanner->status[0]};
  EXPECT_EQ(handler.GetStatus(), want);
  EXPECT_EQ(calls, (std::vector<std::string>{"card.GetStatus", "scanner.GetStatus"}));
}

}  // namespace
}  // namespace extension::mix
