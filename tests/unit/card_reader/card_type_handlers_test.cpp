#include <gtest/gtest.h>

#include "extension/card_reader/card_type/kzno_card_type_handler.h"
#include "extension/card_reader/card_type/mhi_card_type_handler.h"
#include "extension/card_reader/card_type/rk_card_type_handler.h"
#include "tests/unit/card_reader/fake_pcsc_service.h"
#include "tests/unit/core/model_printers.h"

// Expected records name only the fields a case sets; the rest stay empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace extension::card_reader::card_type {
namespace {

using testing::Exchange;
using testing::FakePcscService;
using Bytes = pcsc::Bytes;

// The fifth byte of a select counts the bytes after it and must change together with them: 0C for
// twelve here, 09 in RK_SELECT and MHI_SELECT_ROOT, 07 in MHI_SELECT_ID.
const Bytes KZNO_SELECT = {0x00, 0xA4, 0x04, 0x00, 0x0C, 0xFA, 0xCD, 0x00, 0x03,
                           0x57, 0xFF, 0x53, 0x6F, 0x63, 0x49, 0x44, 0x01};
// The closing 00 is only the first try at a length. The card's answer names the length to ask for,
// and the same command is then sent again with it as the last byte.
const Bytes KZNO_READ = {0x00, 0xB2, 0x01, 0x14, 0x00};
const Bytes RK_SELECT = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x04, 0x99, 0x99, 0xD6, 0x43, 0x20};
const Bytes RK_READ = {0x00, 0xB2, 0x01, 0x0C, 0x00};
const Bytes MHI_SELECT_ROOT = {0x00, 0xA4, 0x04, 0x0C, 0x09, 0x66, 0x6F, 0x6D, 0x73, 0x5F, 0x72, 0x6F, 0x6F, 0x74};
const Bytes MHI_SELECT_ID = {0x00, 0xA4, 0x04, 0x0C, 0x07, 0x46, 0x4F, 0x4D, 0x53, 0x5F, 0x49, 0x44};
const Bytes MHI_SELECT_FILE = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x02, 0x01};
const Bytes MHI_READ_HEAD = {0x00, 0xB0, 0x00, 0x00, 0x03};
// Lets an MHI select succeed, but refuses a record card when it answers the select, because those
// handlers go on only after 61 or 6C.
const Bytes OK = {0x90, 0x00};
// Compared with the error's whole text, so a change of wording in the handlers has to be matched
// here.
const char* const TLV_INVALID = "TLV Invalid: null";

// An answer of one outer element holding `value`, then 90 00.
Bytes Wrapped(std::uint8_t outerTag, const Bytes& value) {
  // The length takes a single byte, so `value` must stay below 128 bytes; from 80 up that byte is
  // no longer a plain length, as the 81 in MHI_FILE shows. An empty value gives the tag, 00, 90
  // 00: an element that is present but holds nothing.
  Bytes answer = {outerTag, static_cast<std::uint8_t>(value.size())};
  answer.insert(answer.end(), value.begin(), value.end());
  answer.insert(answer.end(), OK.begin(), OK.end());
  return answer;
}

// What a card read as one type gives: refused, decoded to a policy, or accepted but not decodable.
enum class Outcome { REFUSED, DECODED, TLV_INVALID };

// A CardRead has two layers: no outer value means the card was refused, and an outer value holding
// an error means it was accepted but could not be decoded. The ASSERT checks guard the
// dereferences after them and leave only this helper, so the calling test still goes on to check
// its script. `expected` matters for DECODED alone.
void ExpectOutcome(const CardRead& read, Outcome outcome, const model::Policy& expected) {
  switch (outcome) {
    case Outcome::REFUSED: EXPECT_FALSE(read.has_value()) << "the card was accepted"; return;
    case Outcome::DECODED:
      ASSERT_TRUE(read.has_value()) << "the card was refused";
      ASSERT_TRUE(read->has_value()) << read->error().text;
      EXPECT_EQ(**read, expected);
      return;
    case Outcome::TLV_INVALID:
      ASSERT_TRUE(read.has_value()) << "the card was refused";
      ASSERT_FALSE(read->has_value());
      EXPECT_EQ(read->error().text, TLV_INVALID);
      return;
  }
}

// ИВАН under df10: a surname on the KZNO card, a name on the RK card.
const Bytes RECORD = Wrapped(0x70, {0xDF, 0x10, 0x04, 0xC8, 0xC2, 0xC0, 0xCD});

// Both record cards run the same exchange with their own commands.
struct RecordCard {
  const char* name;
  // One handler object serves all the cases of its card, so no Read may depend on what an earlier
  // one left behind.
  std::shared_ptr<const CardTypeHandler> handler;
  Bytes select;
  Bytes read;
  Bytes finalHead;           // the final command less its last byte
  model::Policy fromRecord;  // what RECORD decodes to on this card
};

// Extends a copy, as the card is a shared test parameter. For the Kzno card and 5A the result is
// 00 B2 01 14 5A.
Bytes FinalCommandOf(const RecordCard& card, std::uint8_t expectedLength) {
  Bytes command = card.finalHead;
  command.push_back(expectedLength);
  return command;
}

struct RecordExchangeCase {
  const char* name;
  // The script for the card: select and read answers, then the final exchange when it is reached.
  Bytes selectAnswer;
  // Its second byte becomes the length in the final command, so a case with `reachesFinal` set
  // needs at least two bytes here.
  Bytes readAnswer;
  bool reachesFinal;
  Bytes finalAnswer;
  std::int64_t failingStep;  // 0 none, 1 select, 3 final: Transmit fails there with REMOVED_CARD
  Outcome outcome;           // DECODED: to the card's `fromRecord`
};

class RecordCardReadTest : public ::testing::TestWithParam<std::tuple<RecordCard, RecordExchangeCase>> {
 protected:
  FakePcscService fake_;
};

TEST_P(RecordCardReadTest, FollowsTheExchange) {
  const auto& [card, c] = GetParam();
  fake_.script.push_back(Exchange{card.select, c.selectAnswer, c.failingStep == 1 ? testing::REMOVED_CARD : 0});
  if (c.failingStep != 1 && c.selectAnswer.size() == 2 && (c.selectAnswer[0] == 0x61 || c.selectAnswer[0] == 0x6C)) {
    fake_.script.push_back(Exchange{card.read, c.readAnswer});
  }
  if (c.reachesFinal) {
    fake_.script.push_back(
        Exchange{FinalCommandOf(card, c.readAnswer[1]), c.finalAnswer, c.failingStep == 3 ? testing::REMOVED_CARD : 0});
  }
  pcsc::CardConnection connection(fake_, pcsc::Card{1});

  ExpectOutcome(card.handler->Read(connection), c.outcome, card.fromRecord);
  EXPECT_TRUE(fake_.script.empty()) << "commands of the script were never sent";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordCardReadTest,
    ::testing::Combine(
        ::testing::Values(RecordCard{"Kzno",
                                     std::make_shared<KznoCardTypeHandler>(),
                                     KZNO_SELECT,
                                     KZNO_READ,
                                     {0x00, 0xB2, 0x01, 0x14},
                                     {.device = "CARD_READER", .card = "KZNOCard", .surname = "ИВАН", .type = "OMS20"}},
                          RecordCard{"Rk",
                                     std::make_shared<RkCardTypeHandler>(),
                                     RK_SELECT,
                                     RK_READ,
                                     {0x00, 0xB2, 0x01, 0x0C},
                                     {.device = "CARD_READER", .card = "RKSberCard", .name = "ИВАН", .type = "OMS20"}}),
        ::testing::Values(
            RecordExchangeCase{"GoodPath", {0x61, 0x10}, {0x6C, 0x5A}, true, RECORD, 0, Outcome::DECODED},
            RecordExchangeCase{"StatusWordsEitherWay", {0x6C, 0x07}, {0x61, 0x5A}, true, RECORD, 0, Outcome::DECODED},
            RecordExchangeCase{"ErrorStatusAsFinalAnswerIsDecoded",
                               {0x61, 0x10},
                               {0x6C, 0x5A},
                               true,
                               {0x6A, 0x82},
                               0,
                               Outcome::TLV_INVALID},
            RecordExchangeCase{"SelectWithBareSuccessIsRefused", {0x90, 0x00}, {}, false, {}, 0, Outcome::REFUSED},
            RecordExchangeCase{"SelectWithDataIsRefused", {0x6F, 0x90, 0x00}, {}, false, {}, 0, Outcome::REFUSED},
            RecordExchangeCase{"SelectNotFoundIsRefused", {0x6A, 0x82}, {}, false, {}, 0, Outcome::REFUSED},
            RecordExchangeCase{
                "ReadWithDataIsRefused", {0x61, 0x10}, {0x01, 0x90, 0x00}, false, {}, 0, Outcome::REFUSED},
            RecordExchangeCase{"EmptyFinalAnswerIsRefused", {0x61, 0x10}, {0x6C, 0x5A}, true, {}, 0, Outcome::REFUSED},
            RecordExchangeCase{"TransmitFailureRefusesAtOnce", {}, {}, false, {}, 1, Outcome::REFUSED},
            RecordExchangeCase{
                "FinalTransmitFailureRefuses", {0x61, 0x10}, {0x6C, 0x5A}, true, {}, 3, Outcome::REFUSED})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name; });

struct MhiExchangeCase {
  const char* name;
  // At most four, since each answer is paired with the command at the same index. A shorter list
  // means that the handler must stop after the last answer given.
  std::vector<Bytes> answers;               // to the four listed commands, as far as they are sent
  std::optional<std::uint8_t> finalLength;  // the expected length of the final command, when it is sent
  Bytes finalAnswer;
  Outcome outcome;  // DECODED: to MHI_POLICY
};

class MhiReadTest : public ::testing::TestWithParam<MhiExchangeCase> {
 protected:
  FakePcscService fake_;
  MhiCardTypeHandler handler_;
};

const Bytes MHI_FILE = {0x62, 0x81, 0x04, 0x5F, 0x25, 0x01, 0x01, 0x90, 0x00};
const model::Policy MHI_POLICY = {.device = "CARD_READER", .card = "MHICard", .gender = 1, .type = "OMS20"};

TEST_P(MhiReadTest, FollowsTheExchange) {
  const auto& c = GetParam();
  const std::vector<Bytes> commands = {MHI_SELECT_ROOT, MHI_SELECT_ID, MHI_SELECT_FILE, MHI_READ_HEAD};
  for (std::size_t i = 0; i < c.answers.size(); ++i) fake_.script.push_back(Exchange{commands[i], c.answers[i]});
  if (c.finalLength) fake_.script.push_back(Exchange{{0x00, 0xB0, 0x00, 0x00, *c.finalLength}, c.finalAnswer});
  pcsc::CardConnection connection(fake_, pcsc::Card{1});

  ExpectOutcome(handler_.Read(connection), c.outcome, MHI_POLICY);
  EXPECT_TRUE(fake_.script.empty()) << "commands of the script were never sent";
}

// The final length is the third byte of the head answer plus 3, kept to one byte: 04 gives 07, and
// FD gives 256, which wraps to 00. Only the first status byte counts, so 90 12 and 90 34 pass; 61
// 10, which a record card needs, is refused here. The final answer may carry 5A in place of 90,
// but 6A 82 refuses the card instead of reaching the decoder. A head of just 90 00 has a good
// status and still fails, as it holds no length byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, MhiReadTest,
    ::testing::Values(
        MhiExchangeCase{"GoodPath", {OK, OK, OK, {0x62, 0x81, 0x04, 0x90, 0x00}}, 0x07, MHI_FILE, Outcome::DECODED},
        MhiExchangeCase{
            "LengthWrapsModulo256", {OK, OK, OK, {0x62, 0x81, 0xFD, 0x90, 0x00}}, 0x00, MHI_FILE, Outcome::DECODED},
        MhiExchangeCase{"FinalEndingFiveAIsAccepted",
                        {OK, OK, OK, {0x62, 0x81, 0x04, 0x90, 0x00}},
                        0x07,
                        {0x62, 0x81, 0x04, 0x5F, 0x25, 0x01, 0x01, 0x5A, 0x00},
                        Outcome::DECODED},
        MhiExchangeCase{"Sw2IsNotLookedAt",
                        {{0x90, 0x12}, OK, OK, {0x62, 0x81, 0x04, 0x90, 0x34}},
                        0x07,
                        MHI_FILE,
                        Outcome::DECODED},
        MhiExchangeCase{"FinalWithoutOuterElementIsNotDecodable",
                        {OK, OK, OK, {0x62, 0x81, 0x04, 0x90, 0x00}},
                        0x07,
                        Wrapped(0x70, {}),
                        Outcome::TLV_INVALID},
        MhiExchangeCase{"SelectRefused", {{0x6A, 0x82}}, std::nullopt, {}, Outcome::REFUSED},
        MhiExchangeCase{"SelectAnsweredWithOneByte", {{0x90}}, std::nullopt, {}, Outcome::REFUSED},
        MhiExchangeCase{"SelectAnsweredMoreBytesAvailable", {OK, {0x61, 0x10}}, std::nullopt, {}, Outcome::REFUSED},
        MhiExchangeCase{"HeadShorterThanThreeBytes", {OK, OK, OK, OK}, std::nullopt, {}, Outcome::REFUSED},
        MhiExchangeCase{
            "FinalWithErrorStatus", {OK, OK, OK, {0x62, 0x81, 0x04, 0x90, 0x00}}, 0x07, {0x6A, 0x82}, Outcome::REFUSED},
        MhiExchangeCase{"FinalShorterThanStatusWord",
                        {OK, OK, OK, {0x62, 0x81, 0x04, 0x90, 0x00}},
                        0x07,
                        {0x90},
                        Outcome::REFUSED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MhiReadFailure, TransmitFailureRefusesAtOnce) {
  FakePcscService fake;
  fake.script.push_back(Exchange{MHI_SELECT_ROOT, {}, testing::REMOVED_CARD});
  pcsc::CardConnection connection(fake, pcsc::Card{1});
  EXPECT_FALSE(MhiCardTypeHandler{}.Read(connection).has_value());
  EXPECT_TRUE(fake.script.empty());
}

// The good exchange of each card type up to a final answer of the test's choosing.
std::deque<Exchange> ScriptEndingWith(const CardTypeHandler& handler, const Bytes& finalAnswer) {
  if (handler.Name() == "MHICard") {
    // The head states length 00, so the final command asks for 00 + 3 = 03 whatever the size of
    // `finalAnswer`. The tests can therefore pass any answer without working out its length.
    return {Exchange{MHI_SELECT_ROOT, OK}, Exchange{MHI_SELECT_ID, OK}, Exchange{MHI_SELECT_FILE, OK},
            Exchange{MHI_READ_HEAD, {0x62, 0x81, 0x00, 0x90, 0x00}},
            Exchange{{0x00, 0xB0, 0x00, 0x00, 0x03}, finalAnswer}};
  }
  // Every name other than MHICard and KZNOCard gets the RK commands, so a further card type needs
  // its own branch here.
  const bool kzno = handler.Name() == "KZNOCard";
  const std::uint8_t file = kzno ? 0x14 : 0x0C;
  // The 20 in the read answer returns as the last byte of the final command; the two have to stay
  // equal.
  return {Exchange{kzno ? KZNO_SELECT : RK_SELECT, {0x61, 0x10}}, Exchange{kzno ? KZNO_READ : RK_READ, {0x6C, 0x20}},
          Exchange{{0x00, 0xB2, 0x01, file, 0x20}, finalAnswer}};
}

struct DecodeCase {
  const char* name;
  std::shared_ptr<const CardTypeHandler> handler;
  Bytes finalAnswer;
  model::Policy expected;  // the personal fields and Card; Device and Type are the same for every card
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, FillsThePersonalFieldsAndTheCardType) {
  const auto& c = GetParam();
  FakePcscService fake;
  fake.script = ScriptEndingWith(*c.handler, c.finalAnswer);
  pcsc::CardConnection connection(fake, pcsc::Card{1});
  auto expected = c.expected;
  expected.device = "CARD_READER";
  expected.type = "OMS20";
  ExpectOutcome(c.handler->Read(connection), Outcome::DECODED, expected);
  EXPECT_TRUE(fake.script.empty());
}

// Outer element values built from the TLV elements of each card.
const Bytes KZNO_FIELDS = {0xDF, 0x10, 0x04, 0xCF, 0xE5, 0xF2, 0xF0,  // Петр
                           0xDF, 0x11, 0x02, 0xC8, 0xE2,              // Ив
                           0xDF, 0x12, 0x02, 0xCE, 0xEB,              // Ол
                           0x5F, 0x2B, 0x04, 0x19, 0x85, 0x03, 0x05,  // 05.03.1985
                           0xDF, 0x50, 0x03, 0x31, 0x32, 0x33,        // 123
                           0xDF, 0x52, 0x02, 0x34, 0x35};             // not read on this card
// DF 10 and DF 11 are swapped against KZNO_FIELDS, where DF 10 is the surname and DF 11 the name.
// The birth date is stored day first here, 25 12 19 80, but year first there, 19 85 03 05. A
// handler using the other card's layout would fail on both.
const Bytes RK_FIELDS = {0xDF, 0x10, 0x02, 0xC8, 0xE2,                // name Ив
                         0xDF, 0x11, 0x04, 0xCF, 0xE5, 0xF2, 0xF0,    // surname Петр
                         0xDF, 0x12, 0x02, 0xCE, 0xEB,                // Ол
                         0x5F, 0x2B, 0x04, 0x25, 0x12, 0x19, 0x80,    // 25.12.1980
                         0xDF, 0x50, 0x03, 0x31, 0x32, 0x33,          // 123
                         0xDF, 0x52, 0x02, 0x34, 0x35,                // 45
                         0x5F, 0x21, 0x01, 0x01};                     // not read on this card
// Text is UTF-8 here, two bytes to a Cyrillic letter, while the record cards use one byte per
// letter in Windows-1251. The patronymic holds a special case: the single byte 65 after D0 9E is
// expected to come out as Ё.
const Bytes MHI_FIELDS = {0x5F, 0x21, 0x04, 0xD0, 0x9F, 0xD0, 0xB5,   // Пе
                          0x5F, 0x22, 0x04, 0xD0, 0x98, 0xD0, 0xB2,   // Ив
                          0x5F, 0x23, 0x03, 0xD0, 0x9E, 0x65,         // ОЁ
                          0x5F, 0x24, 0x04, 0x01, 0x02, 0x20, 0x05,   // 01.02.2005
                          0x5F, 0x25, 0x01, 0x01,                     // male
                          0x5F, 0x26, 0x02, 0x37, 0x38,               // 78
                          0x5F, 0x2A, 0x04, 0x31, 0x12, 0x20, 0x21,   // 31.12.2021
                          0xDF, 0x10, 0x01, 0xC0};                    // not read on this card

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(
        DecodeCase{"KznoAllFields",
                   std::make_shared<KznoCardTypeHandler>(),
                   Wrapped(0x70, KZNO_FIELDS),
                   {.card = "KZNOCard",
                    .name = "Ив",
                    .surname = "Петр",
                    .patronymic = "Ол",
                    .birthDate = "05.03.1985",
                    .insuranceNumber = "123"}},
        DecodeCase{"RkAllFields",
                   std::make_shared<RkCardTypeHandler>(),
                   Wrapped(0x70, RK_FIELDS),
                   {.card = "RKSberCard",
                    .name = "Ив",
                    .surname = "Петр",
                    .patronymic = "Ол",
                    .birthDate = "25.12.1980",
                    .number = "45",
                    .insuranceNumber = "123"}},
        DecodeCase{"MhiAllFields",
                   std::make_shared<MhiCardTypeHandler>(),
                   Wrapped(0x62, MHI_FIELDS),
                   {.card = "MHICard",
                    .name = "Ив",
                    .surname = "Пе",
                    .patronymic = "ОЁ",
                    .birthDate = "01.02.2005",
                    .gender = 1,
                    .number = "78",
                    .issueDate = "31.12.2021"}},
        DecodeCase{
            "KznoEmptyOuterElement", std::make_shared<KznoCardTypeHandler>(), Wrapped(0x70, {}), {.card = "KZNOCard"}},
        DecodeCase{
            "RkEmptyOuterElement", std::make_shared<RkCardTypeHandler>(), Wrapped(0x70, {}), {.card = "RKSberCard"}},
        DecodeCase{
            "MhiEmptyOuterElement", std::make_shared<MhiCardTypeHandler>(), Wrapped(0x62, {}), {.card = "MHICard"}},
        DecodeCase{"MhiEmptyGenderIsUnknown",
                   std::make_shared<MhiCardTypeHandler>(),
                   Wrapped(0x62, {0x5F, 0x25, 0x00}),
                   {.card = "MHICard"}},
        DecodeCase{"KznoShortBirthDateIsUnknown",
                   std::make_shared<KznoCardTypeHandler>(),
                   Wrapped(0x70, {0x5F, 0x2B, 0x03, 0x19, 0x85, 0x03}),
                   {.card = "KZNOCard"}},
        // The outer element of a real MHI file carries its length after the 81 marker.
        DecodeCase{"MhiLongLengthForm",
                   std::make_shared<MhiCardTypeHandler>(),
                   {0x62, 0x81, 0x04, 0x5F, 0x25, 0x01, 0x02, 0x90, 0x00},
                   {.card = "MHICard", .gender = 2}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MissingOuterCase {
  const char* name;
  std::shared_ptr<const CardTypeHandler> handler;
  Bytes finalAnswer;
};

class MissingOuterElementTest : public ::testing::TestWithParam<MissingOuterCase> {};

TEST_P(MissingOuterElementTest, FailsWithTlvInvalidNull) {
  FakePcscService fake;
  fake.script = ScriptEndingWith(*GetParam().handler, GetParam().finalAnswer);
  pcsc::CardConnection connection(fake, pcsc::Card{1});
  // The empty policy only fills the parameter; for TLV_INVALID the error text is what gets
  // compared.
  ExpectOutcome(GetParam().handler->Read(connection), Outcome::TLV_INVALID, {});
}

// Each card type looks for its own outer tag only.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingOuterElementTest,
    ::testing::Values(MissingOuterCase{"KznoErrorStatusOnly", std::make_shared<KznoCardTypeHandler>(), {0x6A, 0x82}},
                      MissingOuterCase{"RkGivenMhiAnswer", std::make_shared<RkCardTypeHandler>(), Wrapped(0x62, {})},
                      MissingOuterCase{"MhiGivenRecordAnswer", std::make_shared<MhiCardTypeHandler>(),
                                       Wrapped(0x70, {})}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins both the set of card types and their order, so adding or moving one in MakeCardTypes must
// be repeated here. The names are views compared after the loop, so the text behind them must
// still exist then.
TEST(CardTypes, AreOfferedACardInTheStatedOrder) {
  std::vector<std::string_view> names;
  for (const auto& type : MakeCardTypes()) names.push_back(type->Name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"MHICard", "RKSberCard", "KZNOCard"}));
}

}  // namespace
}  // namespace extension::card_reader::card_type
