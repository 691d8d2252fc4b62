/*
 * Checks how MixScannerHandler combines a card reader side and a scanner side into one handler.
 * Both sides are scripted doubles that answer from public fields and append their calls to one
 * shared list, so a test can check the answer, which side was asked and in what order. A test sets
 * the fields first, then calls the handler, then compares the result and the list.
 */
#include "extension/mix/handler.h"

#include <gtest/gtest.h>

namespace extension::mix {
namespace {

// One side of the combined handler: answers what the test sets and records the calls it gets.
class ScriptedSide final : public api::Handler {
 public:
  // Keeps a reference to the caller's list, which must outlive this object. Two sides given the
  // same list write one common sequence, and the name tells their entries apart.
  explicit ScriptedSide(std::string name, std::vector<std::string>& calls) : name_(std::move(name)), calls_(calls) {}

  // The defaults are successes with nothing in them, so a test sets only the answers it is about.
  // A failure is scripted by assigning an error.
  api::Result<model::Policy> data = model::Policy{};
  api::Result<std::vector<model::Reader>> readers = std::vector<model::Reader>{};
  std::vector<model::DeviceStatus> status;

  void Destroy() override { calls_.push_back(name_ + ".Destroy"); }
  // Records the call before answering and returns a copy, so the scripted answer stays in place
  // for a further call.
  api::Result<model::Policy> GetData() override {
    calls_.push_back(name_ + ".GetData");
    return data;
  }
  api::Result<std::vector<model::Reader>> GetReaders() override {
    calls_.push_back(name_ + ".GetReaders");
    return readers;
  }
  std::vector<model::DeviceStatus> GetStatus() override {
    calls_.push_back(name_ + ".GetStatus");
    return status;
  }
  void Init(const model::config::DeviceConfig& config) override {
    // The reader choice is added only when it is set, so an entry without one has no trailing
    // space.
    calls_.push_back(name_ + ".Init " + config.serialPort + (config.cardReader.empty() ? "" : " " + config.cardReader));
  }
  // Not recorded in the call list. A listener must be set before Changed is called, since calling
  // an empty std::function throws.
  void SetChangeListener(std::function<void()> listener) override { listener_ = std::move(listener); }
  // The device side says it has something new.
  void Changed() { listener_(); }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  std::function<void()> listener_;
};

// Only the device and the number vary. The name is always filled in, so a record with an empty
// number still carries other data.
model::Policy Record(std::string device, std::string number) {
  model::Policy policy;
  policy.device = std::move(device);
  policy.number = std::move(number);
  policy.name = "Иван";
  policy.surname = "Петров";
  return policy;
}

class MixHandlerTest : public testing::Test {
 protected:
  // Declared first, so that it is built before the two sides that refer to it and destroyed after
  // them.
  std::vector<std::string> calls_;
  // The fixture keeps its own pointers to the sides, so a test can change their answers after the
  // handler has been given them.
  std::shared_ptr<ScriptedSide> card_ = std::make_shared<ScriptedSide>("card", calls_);
  std::shared_ptr<ScriptedSide> scanner_ = std::make_shared<ScriptedSide>("scanner", calls_);
  MixScannerHandler handler_{card_, scanner_};
};

using Readers = std::vector<model::Reader>;

struct ReadersCase {
  const char* name;
  // A full Result, because the card side's failure is one of the cases; the scanner's list is
  // always a success here.
  api::Result<Readers> cardReaders;
  Readers scannerReaders;
  Readers expected;
};

class MixReadersTest : public MixHandlerTest, public testing::WithParamInterface<ReadersCase> {};

TEST_P(MixReadersTest, ListsCardReadersThenTheScanner) {
  card_->readers = GetParam().cardReaders;
  scanner_->readers = GetParam().scannerReaders;
  const auto readers = handler_.GetReaders();
  ASSERT_TRUE(readers);
  EXPECT_EQ(*readers, GetParam().expected);
}

// A failing card side does not fail the whole call: its error is dropped and the scanner's list
// stands alone. With no scanner either, the answer is a successful empty list.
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

// Both sides hold a numbered record, so the result shows the preference and the call list shows
// that the card side was never queried.
TEST_F(MixHandlerTest, ServedScanWinsAndTheCardIsNotAsked) {
  scanner_->data = Record("BARCODE_SCANNER", "1234567890123456");
  card_->data = Record("CARD_READER", "999");
  const auto data = handler_.GetData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->device, "BARCODE_SCANNER");
  EXPECT_EQ(calls_, std::vector<std::string>{"scanner.GetData"});
}

struct FallbackCase {
  const char* name;
  api::Result<model::Policy> cardData;
};

class MixFallbackTest : public MixHandlerTest, public testing::WithParamInterface<FallbackCase> {};

TEST_P(MixFallbackTest, WithoutAServedScanTheCardSideAnswersUnchanged) {
  // This scan has a name and a surname but no number. That is enough for it to be passed over,
  // although GetData on the scanner succeeded.
  model::Policy scanWithoutNumber = Record("BARCODE_SCANNER", "");
  scanner_->data = scanWithoutNumber;
  card_->data = GetParam().cardData;
  // Compares the whole result, so a card error or an empty card record must come through as it is
  // and not be replaced by the partial scan.
  EXPECT_EQ(handler_.GetData(), GetParam().cardData);
  EXPECT_EQ(calls_, (std::vector<std::string>{"scanner.GetData", "card.GetData"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, MixFallbackTest,
                         testing::Values(FallbackCase{"card_record", Record("CARD_READER", "777")},
                                         FallbackCase{"card_error", api::Fail("Card read data error")},
                                         FallbackCase{"card_empty", model::Policy{}},
                                         // the mark of an empty reader reaches the push channel with the text
                                         FallbackCase{"card_reader_empty",
                                                      std::unexpected(api::Error{.text = "Card read data error",
                                                                                 .noCard = true})}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixHandlerTest, EitherSideReachesTheOneListener) {
  int calls = 0;
  // One listener is set on the combined handler, and a change on each side must reach it: one call
  // from the card and one from the scanner make 2.
  handler_.SetChangeListener([&] { ++calls; });
  card_->Changed();
  scanner_->Changed();
  EXPECT_EQ(calls, 2);
}

TEST_F(MixHandlerTest, InitHandsBothSidesTheDeviceSection) {
  // The card side takes its reader choice from it; what it starts is the card handler's to say (nothing).
  handler_.Init({.serialPort = "/dev/ttyACM0", .cardReader = "*"});
  EXPECT_EQ(calls_, (std::vector<std::string>{"card.Init /dev/ttyACM0 *", "scanner.Init /dev/ttyACM0 *"}));
}

TEST_F(MixHandlerTest, DestroyReleasesTheCardSideFirst) {
  handler_.Destroy();
  EXPECT_EQ(calls_, (std::vector<std::string>{"card.Destroy", "scanner.Destroy"}));
}

TEST_F(MixHandlerTest, StatusListsTheCardSideThenTheScannerAndReadsNothing) {
  card_->status = {model::CardReaderStatus{.state = "no_reader", .readers = {}, .error = "", .reader = ""}};
  scanner_->status = {model::ScannerStatus{.port = "COM3", .state = "ready", .error = ""}};
  // Built from the scripted answers, card first, so the comparison covers the order as well as the
  // contents.
  const std::vector<model::DeviceStatus> want = {card_->status[0], scanner_->status[0]};
  EXPECT_EQ(handler_.GetStatus(), want);
  // The exact list also rules out GetData and GetReaders calls: asking for the status must not
  // start a read.
  EXPECT_EQ(calls_, (std::vector<std::string>{"card.GetStatus", "scanner.GetStatus"}));
}

}  // namespace
}  // namespace extension::mix
