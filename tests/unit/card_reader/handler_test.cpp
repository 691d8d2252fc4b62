/*
 * Runs the card reader handler from its public calls down to the command bytes, over a scripted
 * PC/SC service. A test loads the exchanges of one card, calls the handler, and compares the
 * record or the error text. The script fails the test on a command out of turn, and a script left
 * empty shows that every expected command was sent. The scripts rely on the order in which a new
 * handler offers a card to its types: MHI, RK, then KZNO.
 */
#include "extension/card_reader/handler.h"

#include <gtest/gtest.h>

#include "tests/unit/captured_log.h"
#include "tests/unit/card_reader/fake_pcsc_service.h"
#include "tests/unit/core/model_printers.h"

// Expected records name only the fields a case sets; the rest stay empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace extension::card_reader {
namespace {

using testing::Exchange;
using testing::FakePcscService;
using Bytes = pcsc::Bytes;

// Status words of ISO 7816, the last two bytes of an answer: 90 00 is success, 6A 82 is file not
// found.
const Bytes OK = {0x90, 0x00};
const Bytes NOT_FOUND = {0x6A, 0x82};
// In these three SELECT commands the fifth byte is the length of the name after it: nine bytes for
// 09 here, twelve for 0C in KZNO_SELECT.
const Bytes MHI_SELECT_ROOT = {0x00, 0xA4, 0x04, 0x0C, 0x09, 0x66, 0x6F, 0x6D, 0x73, 0x5F, 0x72, 0x6F, 0x6F, 0x74};
const Bytes RK_SELECT = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x04, 0x99, 0x99, 0xD6, 0x43, 0x20};
const Bytes KZNO_SELECT = {0x00, 0xA4, 0x04, 0x00, 0x0C, 0xFA, 0xCD, 0x00, 0x03,
                           0x57, 0xFF, 0x53, 0x6F, 0x63, 0x49, 0x44, 0x01};
// The length 81 0F counts the 15 bytes after the three-byte header, which makes 18 in all, the
// 0x12 that the last READ BINARY asks for. Change the content and both numbers must follow.
const Bytes MHI_FILE = {0x62, 0x81, 0x0F, 0x5F, 0x21, 0x04, 0xD0, 0x9F, 0xD0,
                        0xB5, 0x5F, 0x25, 0x01, 0x02, 0x5F, 0x26, 0x01, 0x35};
// ИВАН as the surname, then 90 00.
const Bytes KZNO_RECORD = {0x70, 0x07, 0xDF, 0x10, 0x04, 0xC8, 0xC2, 0xC0, 0xCD, 0x90, 0x00};

// The exchanges of an MHI card, the first type a card is offered to.
std::deque<Exchange> MhiCardScript() {
  // The file is read in two steps: its first three bytes tell the length, then the whole is read
  // from offset 0. Only the second answer holds the full file, and like every answer it needs a
  // status word at its end.
  Bytes finalAnswer = MHI_FILE;
  finalAnswer.insert(finalAnswer.end(), OK.begin(), OK.end());
  return {
      Exchange{MHI_SELECT_ROOT, OK},
      Exchange{{0x00, 0xA4, 0x04, 0x0C, 0x07, 0x46, 0x4F, 0x4D, 0x53, 0x5F, 0x49, 0x44}, OK},
      Exchange{{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x02, 0x01}, OK},
      Exchange{{0x00, 0xB0, 0x00, 0x00, 0x03}, {0x62, 0x81, 0x0F, 0x90, 0x00}},
      Exchange{{0x00, 0xB0, 0x00, 0x00, 0x12}, finalAnswer},
  };
}

// The exchanges of a KZNO card whose final READ RECORD is answered with `finalAnswer`.
std::deque<Exchange> KznoExchanges(const Bytes& finalAnswer) {
  // 61 10 reports success with 16 more bytes waiting, which the script expects nobody to fetch. 6C
  // 20 says that the length was wrong and 0x20 is right, so the same READ RECORD comes again with
  // 20 as its last byte.
  return {Exchange{KZNO_SELECT, {0x61, 0x10}}, Exchange{{0x00, 0xB2, 0x01, 0x14, 0x00}, {0x6C, 0x20}},
          Exchange{{0x00, 0xB2, 0x01, 0x14, 0x20}, finalAnswer}};
}

// A KZNO card offered first to the MHI and RK types, which it refuses.
std::deque<Exchange> KznoCardScript(const Bytes& finalAnswer) {
  std::deque<Exchange> script = {Exchange{MHI_SELECT_ROOT, NOT_FOUND}, Exchange{RK_SELECT, NOT_FOUND}};
  for (auto& exchange : KznoExchanges(finalAnswer)) script.push_back(exchange);
  return script;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<FakePcscService>();
    service_->readers = {"Reader 0"};
  }

  testing_log::CapturedLog log_;
  std::shared_ptr<FakePcscService> service_;
};

TEST_F(HandlerTest, InitMakesNoPcscCall) {
  CardReaderHandler handler(log_, service_);
  // No change listener is set, so there is no card watch for Init to start either.
  handler.Init(model::config::DeviceConfig{"/dev/ttyS0"});
  EXPECT_TRUE(service_->calls.empty());
}

TEST_F(HandlerTest, DestroyWithoutContextMakesNoPcscCall) {
  CardReaderHandler handler(log_, service_);
  handler.Destroy();
  EXPECT_TRUE(service_->calls.empty());
}

TEST_F(HandlerTest, ReadCardGivesRecordOfTheAcceptingType) {
  service_->script = MhiCardScript();
  CardReaderHandler handler(log_, service_);
  const auto policy = handler.GetData();
  ASSERT_TRUE(policy.has_value()) << policy.error().text;
  EXPECT_EQ(
      *policy,
      (model::Policy{
          .device = "CARD_READER", .card = "MHICard", .surname = "Пе", .gender = 2, .type = "OMS20", .number = "5"}));
  EXPECT_TRUE(service_->script.empty());
}

TEST_F(HandlerTest, CardRefusedByTheFirstTypesIsReadByTheLast) {
  service_->script = KznoCardScript(KZNO_RECORD);
  CardReaderHandler handler(log_, service_);
  const auto policy = handler.GetData();
  ASSERT_TRUE(policy.has_value()) << policy.error().text;
  EXPECT_EQ(*policy, (model::Policy{.device = "CARD_READER", .card = "KZNOCard", .surname = "ИВАН", .type = "OMS20"}));
  EXPECT_TRUE(service_->script.empty());
}

TEST_F(HandlerTest, SecondCardOfTheSameTypeCostsNoOtherTypesCommands) {
  service_->script = KznoCardScript(KZNO_RECORD);
  CardReaderHandler handler(log_, service_);
  ASSERT_TRUE(handler.GetData().has_value());
  // The script now begins with the KZNO SELECT. A handler that offered the card to MHI first again
  // would send MHI_SELECT_ROOT and fail the test.
  service_->script = KznoExchanges(KZNO_RECORD);
  const auto policy = handler.GetData();
  ASSERT_TRUE(policy.has_value()) << policy.error().text;
  EXPECT_EQ(policy->card, "KZNOCard");
  EXPECT_TRUE(service_->script.empty());
}

// The script is a function, so its exchanges are built when the case runs; a lambda without
// captures converts to the pointer.
struct ReadFailureCase {
  const char* name;
  std::deque<Exchange> (*script)();
  const char* error;
};

class ReadFailureTest : public HandlerTest, public ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P(ReadFailureTest, GivesNoRecordAndTheError) {
  service_->script = GetParam().script();
  CardReaderHandler handler(log_, service_);
  const auto policy = handler.GetData();
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error().text, GetParam().error);
}

// The two cases fail at different points. A card refused at each SELECT gives the general read
// error, while a card whose application was selected keeps the error of parsing its answer.
INSTANTIATE_TEST_SUITE_P(Cases, ReadFailureTest,
                         ::testing::Values(
                             // Every type refuses the card.
                             ReadFailureCase{"UnreadableCardIsCardReadDataError",
                                             [] {
                                               return std::deque<Exchange>{Exchange{MHI_SELECT_ROOT, NOT_FOUND},
                                                                           Exchange{RK_SELECT, NOT_FOUND},
                                                                           Exchange{KZNO_SELECT, NOT_FOUND}};
                                             },
                                             "Card read data error"},
                             // A KZNO card that answers the final READ RECORD with an error status only.
                             ReadFailureCase{"AnswerWithoutOuterElementIsTlvInvalidNull",
                                             [] { return KznoCardScript(NOT_FOUND); }, "TLV Invalid: null"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, GetReadersPassesTheReceiversListOn) {
  CardReaderHandler handler(log_, service_);
  const auto readers = handler.GetReaders();
  ASSERT_TRUE(readers.has_value());
  EXPECT_EQ(*readers, (std::vector<model::Reader>{{"Reader 0", true}}));
}

}  // namespace
}  // namespace extension::card_reader
