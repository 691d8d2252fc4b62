#include <gtest/gtest.h>

#include "extension/card_reader/card_type/kzno_card_type_handler.h"
#include "extension/card_reader/card_type/mhi_card_type_handler.h"
#include "extension/card_reader/card_type/rk_card_type_handler.h"
#include "tests/unit/card_reader/fake_pcsc_service.h"
#include "tests/unit/card_reader/policy_printer.h"

// Expected records name only the fields a case sets; the rest stay empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace extension::card_reader::card_type {
namespace {

using testing::Exchange;
using testing::FakePcscService;
using Bytes = tlv::Bytes;

const Bytes KZNO_SELECT = {0x00, 0xA4, 0x04, 0x00, 0x0C, 0xFA, 0xCD, 0x00, 0x03,
                           0x57, 0xFF, 0x53, 0x6F, 0x63, 0x49, 0x44, 0x01};
const Bytes KZNO_READ = {0x00, 0xB2, 0x01, 0x14, 0x00};
const Bytes RK_SELECT = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x04, 0x99, 0x99, 0xD6, 0x43, 0x20};
const Bytes RK_READ = {0x00, 0xB2, 0x01, 0x0C, 0x00};
const Bytes MHI_SELECT_ROOT = {0x00, 0xA4, 0x04, 0x0C, 0x09, 0x66, 0x6F, 0x6D, 0x73, 0x5F, 0x72, 0x6F, 0x6F, 0x74};
const Bytes MHI_SELECT_ID = {0x00, 0xA4, 0x04, 0x0C, 0x07, 0x46, 0x4F, 0x4D, 0x53, 0x5F, 0x49, 0x44};
const Bytes MHI_SELECT_FILE = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x02, 0x01};
const Bytes MHI_READ_HEAD = {0x00, 0xB0, 0x00, 0x00, 0x03};
const Bytes OK = {0x90, 0x00};

// A record of 0x5A bytes followed by 90 00, as a card answers the final READ RECORD.
Bytes recordAnswer() {
  Bytes answer(0x5A, 0x11);
  answer.push_back(0x90);
  answer.push_back(0x00);
  return answer;
}

// Both record cards run the same exchange with their own commands.
struct RecordCard {
  const char* name;
  std::shared_ptr<const CardTypeHandler> handler;
  Bytes select;
  Bytes read;
  Bytes finalHead;  // the final command less its last byte
};

Bytes finalCommand(const RecordCard& card, std::uint8_t expectedLength) {
  Bytes command = card.finalHead;
  command.push_back(expectedLength);
  return command;
}

struct RecordExchangeCase {
  const char* name;
  // The script for the card: select and read answers, then the final exchange when it is reached.
  Bytes selectAnswer;
  Bytes readAnswer;
  bool reachesFinal;
  Bytes finalAnswer;
  std::int64_t failingStep;  // 0 none, 1 select, 3 final: Transmit fails there with REMOVED_CARD
  const char* expectedError;  // nullptr: the final answer is the result
};

class RecordCardGetDataTest
    : public ::testing::TestWithParam<std::tuple<RecordCard, RecordExchangeCase>> {
 protected:
  FakePcscService fake;
};

TEST_P(RecordCardGetDataTest, FollowsTheExchange) {
  const auto& [card, c] = GetParam();
  fake.script.push_back(Exchange{card.select, c.selectAnswer, c.failingStep == 1 ? testing::REMOVED_CARD : 0});
  if (c.failingStep != 1 && c.selectAnswer.size() == 2 && (c.selectAnswer[0] == 0x61 || c.selectAnswer[0] == 0x6C)) {
    fake.script.push_back(Exchange{card.read, c.readAnswer});
  }
  if (c.reachesFinal) {
    fake.script.push_back(
        Exchange{finalCommand(card, c.readAnswer[1]), c.finalAnswer, c.failingStep == 3 ? testing::REMOVED_CARD : 0});
  }
  pcsc::CardConnection connection(fake, pcsc::Card{1});

  const auto answer = card.handler->GetData(connection);

  if (c.expectedError == nullptr) {
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(*answer, c.finalAnswer);
  } else {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, c.expectedError);
  }
  EXPECT_TRUE(fake.script.empty()) << "commands of the script were never sent";
}

const char* const READ_ERROR = "Card read data error";
const char* const TRANSMIT_ERROR = "SCardTransmit failed: 0x80100069 (Card was removed.)";

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordCardGetDataTest,
    ::testing::Combine(
        ::testing::Values(RecordCard{"Kzno", std::make_shared<KZNOCardTypeHandler>(), KZNO_SELECT, KZNO_READ,
                                     {0x00, 0xB2, 0x01, 0x14}},
                          RecordCard{"Rk", std::make_shared<RKCardTypeHandler>(), RK_SELECT, RK_READ,
                                     {0x00, 0xB2, 0x01, 0x0C}}),
        ::testing::Values(
            RecordExchangeCase{"GoodPath", {0x61, 0x10}, {0x6C, 0x5A}, true, recordAnswer(), 0, nullptr},
            RecordExchangeCase{"StatusWordsEitherWay", {0x6C, 0x07}, {0x61, 0x5A}, true, recordAnswer(), 0, nullptr},
            RecordExchangeCase{"ErrorStatusAsFinalAnswerIsTheResult", {0x61, 0x10}, {0x6C, 0x5A}, true, {0x6A, 0x82}, 0,
                               nullptr},
            RecordExchangeCase{"SelectWithBareSuccessIsRefused", {0x90, 0x00}, {}, false, {}, 0, READ_ERROR},
            RecordExchangeCase{"SelectWithDataIsRefused", {0x6F, 0x90, 0x00}, {}, false, {}, 0, READ_ERROR},
            RecordExchangeCase{"SelectNotFoundIsRefused", {0x6A, 0x82}, {}, false, {}, 0, READ_ERROR},
            RecordExchangeCase{"ReadWithDataIsRefused", {0x61, 0x10}, {0x01, 0x90, 0x00}, false, {}, 0, READ_ERROR},
            RecordExchangeCase{"EmptyFinalAnswerIsRefused", {0x61, 0x10}, {0x6C, 0x5A}, true, {}, 0, READ_ERROR},
            RecordExchangeCase{"TransmitFailurePassesOn", {}, {}, false, {}, 1, TRANSMIT_ERROR},
            RecordExchangeCase{"FinalTransmitFailurePassesOn", {0x61, 0x10}, {0x6C, 0x5A}, true, {}, 3,
                               TRANSMIT_ERROR})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

struct MhiExchangeCase {
  const char* name;
  std::vector<Bytes> answers;  // to the four listed commands, as far as they are sent
  std::optional<std::uint8_t> finalLength;  // the expected length of the final command, when it is sent
  Bytes finalAnswer;
  const char* expectedError;  // nullptr: the final answer is the result
};

class MhiGetDataTest : public ::testing::TestWithParam<MhiExchangeCase> {
 protected:
  FakePcscService fake;
  MHICardTypeHandler handler;
};

TEST_P(MhiGetDataTest, FollowsTheExchange) {
  const auto& c = GetParam();
  const std::vector<Bytes> commands = {MHI_SELECT_ROOT, MHI_SELECT_ID, MHI_SELECT_FILE, MHI_READ_HEAD};
  for (std::size_t i = 0; i < c.answers.size(); ++i) fake.script.push_back(Exchange{commands[i], c.answers[i]});
  if (c.finalLength) fake.script.push_back(Exchange{{0x00, 0xB0, 0x00, 0x00, *c.finalLength}, c.finalAnswer});
  pcsc::CardConnection connection(fake, pcsc::Card{1});

  const auto answer = handler.GetData(connection);

  if (c.expectedError == nullptr) {
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(*answer, c.finalAnswer);
  } else {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, c.expectedError);
  }
  EXPECT_TRUE(fake.script.empty()) << "commands of the script were never sent";
}

const Bytes MHI_FILE = {0x62, 0x81, 0x04, 0x5F, 0x25, 0x01, 0x01, 0x90, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Cases, MhiGetDataTest,
    ::testing::Values(
        MhiExchangeCase{"GoodPath", {OK, OK, OK, {0x62, 0x81, 0x04, 0x90, 0x00}}, 0x07, MHI_FILE, nullptr},
        MhiExchangeCase{"LengthWrapsModulo256", {OK, OK, OK, {0x62, 0x81, 0xFD, 0x90, 0x00}}, 0x00, MHI_FILE, nullptr},
        MhiExchangeCase{"FinalEndingFiveAIsAccepted",
                        {OK, OK, OK, {0x62, 0x81, 0x04, 0x90, 0x00}},
                        0x07,
                        {0x62, 0x81, 0x04, 0x5F, 0x25, 0x01, 0x01, 0x5A, 0x00},
                        nullptr},
        MhiExchangeCase{"Sw2IsNotLookedAt", {{0x90, 0x12}, OK, OK, {0x62, 0x81, 0x04, 0x90, 0x34}}, 0x07, MHI_FILE,
                        nullptr},
        MhiExchangeCase{"SelectRefused", {{0x6A, 0x82}}, std::nullopt, {}, READ_ERROR},
        MhiExchangeCase{"SelectAnsweredWithOneByte", {{0x90}}, std::nullopt, {}, READ_ERROR},
        MhiExchangeCase{"SelectAnsweredMoreBytesAvailable", {OK, {0x61, 0x10}}, std::nullopt, {}, READ_ERROR},
        MhiExchangeCase{"HeadShorterThanThreeBytes", {OK, OK, OK, OK}, std::nullopt, {}, READ_ERROR},
        MhiExchangeCase{"FinalWithErrorStatus", {OK, OK, OK, {0x62, 0x81, 0x04, 0x90, 0x00}}, 0x07, {0x6A, 0x82},
                        READ_ERROR},
        MhiExchangeCase{"FinalShorterThanStatusWord", {OK, OK, OK, {0x62, 0x81, 0x04, 0x90, 0x00}}, 0x07, {0x90},
                        READ_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MhiGetDataFailure, TransmitFailurePassesOn) {
  FakePcscService fake;
  fake.script.push_back(Exchange{MHI_SELECT_ROOT, {}, testing::REMOVED_CARD});
  pcsc::CardConnection connection(fake, pcsc::Card{1});
  const auto answer = MHICardTypeHandler{}.GetData(connection);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text, TRANSMIT_ERROR);
}

struct HandlerDecodeCase {
  const char* name;
  std::shared_ptr<const CardTypeHandler> handler;
  tlv::Map answer;  // the parsed final answer
  model::Policy expected;
};

class HandlerDecodeTest : public ::testing::TestWithParam<HandlerDecodeCase> {};

TEST_P(HandlerDecodeTest, FillsThePersonalFields) {
  const auto& c = GetParam();
  const auto policy = c.handler->Decode(c.answer);
  ASSERT_TRUE(policy.has_value()) << policy.error().text;
  EXPECT_EQ(*policy, c.expected);
}

// Outer element values built from the TLV elements of each card.
const Bytes KZNO_FIELDS = {0xDF, 0x10, 0x04, 0xCF, 0xE5, 0xF2, 0xF0,        // Петр
                           0xDF, 0x11, 0x02, 0xC8, 0xE2,                    // Ив
                           0xDF, 0x12, 0x02, 0xCE, 0xEB,                    // Ол
                           0x5F, 0x2B, 0x04, 0x19, 0x85, 0x03, 0x05,        // 05.03.1985
                           0xDF, 0x50, 0x03, 0x31, 0x32, 0x33,              // 123
                           0xDF, 0x52, 0x02, 0x34, 0x35};                   // not read on this card
const Bytes RK_FIELDS = {0xDF, 0x10, 0x02, 0xC8, 0xE2,                      // name Ив
                         0xDF, 0x11, 0x04, 0xCF, 0xE5, 0xF2, 0xF0,          // surname Петр
                         0xDF, 0x12, 0x02, 0xCE, 0xEB,                      // Ол
                         0x5F, 0x2B, 0x04, 0x25, 0x12, 0x19, 0x80,          // 25.12.1980
                         0xDF, 0x50, 0x03, 0x31, 0x32, 0x33,                // 123
                         0xDF, 0x52, 0x02, 0x34, 0x35,                      // 45
                         0x5F, 0x21, 0x01, 0x01};                           // not read on this card
const Bytes MHI_FIELDS = {0x5F, 0x21, 0x04, 0xD0, 0x9F, 0xD0, 0xB5,         // Пе
                          0x5F, 0x22, 0x04, 0xD0, 0x98, 0xD0, 0xB2,         // Ив
                          0x5F, 0x23, 0x03, 0xD0, 0x9E, 0x65,               // ОЁ
                          0x5F, 0x24, 0x04, 0x01, 0x02, 0x20, 0x05,         // 01.02.2005
                          0x5F, 0x25, 0x01, 0x01,                           // male
                          0x5F, 0x26, 0x02, 0x37, 0x38,                     // 78
                          0x5F, 0x2A, 0x04, 0x31, 0x12, 0x20, 0x21,         // 31.12.2021
                          0xDF, 0x10, 0x01, 0xC0};                          // not read on this card

INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerDecodeTest,
    ::testing::Values(
        HandlerDecodeCase{"KznoAllFields",
                          std::make_shared<KZNOCardTypeHandler>(),
                          {{"70", KZNO_FIELDS}, {"90", {}}},
                          {.Name = "Ив", .Surname = "Петр", .Patronymic = "Ол", .BirthDate = "05.03.1985",
                           .InsuranceNumber = "123"}},
        HandlerDecodeCase{"RkAllFields",
                          std::make_shared<RKCardTypeHandler>(),
                          {{"70", RK_FIELDS}, {"90", {}}},
                          {.Name = "Ив", .Surname = "Петр", .Patronymic = "Ол", .BirthDate = "25.12.1980",
                           .Number = "45", .InsuranceNumber = "123"}},
        HandlerDecodeCase{"MhiAllFields",
                          std::make_shared<MHICardTypeHandler>(),
                          {{"62", MHI_FIELDS}, {"90", {}}},
                          {.Name = "Ив", .Surname = "Пе", .Patronymic = "ОЁ", .BirthDate = "01.02.2005", .Gender = 1,
                           .Number = "78", .IssueDate = "31.12.2021"}},
        HandlerDecodeCase{"KznoEmptyOuterElement", std::make_shared<KZNOCardTypeHandler>(), {{"70", {}}}, {}},
        HandlerDecodeCase{"RkEmptyOuterElement", std::make_shared<RKCardTypeHandler>(), {{"70", {}}}, {}},
        HandlerDecodeCase{"MhiEmptyOuterElement", std::make_shared<MHICardTypeHandler>(), {{"62", {}}}, {}},
        HandlerDecodeCase{"MhiEmptyGenderIsUnknown",
                          std::make_shared<MHICardTypeHandler>(),
                          {{"62", {0x5F, 0x25, 0x00}}},
                          {}},
        HandlerDecodeCase{"KznoShortBirthDateIsUnknown",
                          std::make_shared<KZNOCardTypeHandler>(),
                          {{"70", {0x5F, 0x2B, 0x03, 0x19, 0x85, 0x03}}},
                          {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MissingOuterCase {
  const char* name;
  std::shared_ptr<const CardTypeHandler> handler;
  tlv::Map answer;
};

class MissingOuterElementTest : public ::testing::TestWithParam<MissingOuterCase> {};

TEST_P(MissingOuterElementTest, FailsWithTlvInvalidNull) {
  const auto policy = GetParam().handler->Decode(GetParam().answer);
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error().text, "TLV Invalid: null");
}

// Each card type looks for its own outer tag only.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingOuterElementTest,
    ::testing::Values(MissingOuterCase{"KznoErrorStatusOnly", std::make_shared<KZNOCardTypeHandler>(), {{"6a", {}}}},
                      MissingOuterCase{"RkGivenMhiAnswer", std::make_shared<RKCardTypeHandler>(), {{"62", {}}}},
                      MissingOuterCase{"MhiGivenRecordAnswer", std::make_shared<MHICardTypeHandler>(), {{"70", {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace extension::card_reader::card_type
