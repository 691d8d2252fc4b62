#include "extension/card_reader/card_type/decoder.h"

#include <gtest/gtest.h>

#include "extension/card_reader/card_type/kzno_card_type_handler.h"
#include "extension/card_reader/card_type/mhi_card_type_handler.h"
#include "tests/unit/card_reader/policy_printer.h"

// Expected records name only the fields a case sets; the rest stay empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace extension::card_reader::card_type {
namespace {

using Convert = std::string (*)(std::span<const std::uint8_t>);

struct ConversionCase {
  const char* name;
  Convert convert;
  tlv::Bytes input;
  std::string expected;
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, GivesTheText) {
  const auto& c = GetParam();
  EXPECT_EQ(c.convert(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionTest,
    ::testing::Values(
        ConversionCase{"AsciiCyrillicLetters", convertAsciiBytesToString, {0xC8, 0xC2, 0xC0, 0xCD}, "ИВАН"},
        ConversionCase{"AsciiFirstAndLastLetter", convertAsciiBytesToString, {0xC0, 0xFF}, "Ая"},
        ConversionCase{"AsciiSpaceIsShiftedToo", convertAsciiBytesToString, {0x20}, "\u0370"},
        ConversionCase{"AsciiA8IsNotYo", convertAsciiBytesToString, {0xA8}, "\u03F8"},
        ConversionCase{"AsciiEmpty", convertAsciiBytesToString, {}, ""},
        ConversionCase{"DateDayMonthCenturyYear", parseDate, {0x25, 0x12, 0x19, 0x80}, "25.12.1980"},
        ConversionCase{"DateLeadingZeros", parseDate, {0x01, 0x02, 0x20, 0x05}, "01.02.2005"},
        ConversionCase{"DateNibbleAboveNineIsLowerCase", parseDate, {0x1A, 0x02, 0x20, 0x05}, "1a.02.2005"},
        ConversionCase{"DateIgnoresBytesAfterTheFourth", parseDate, {0x05, 0x03, 0x19, 0x85, 0x77}, "05.03.1985"},
        ConversionCase{"DateShorterThanFourBytesIsUnknown", parseDate, {0x05, 0x03, 0x19}, ""},
        ConversionCase{"NumberOfAsciiDigits", parsePolicyNumber, {0x39, 0x38, 0x37}, "987"},
        ConversionCase{"NumberLowHexDigit", parsePolicyNumber, {0x35, 0x3A, 0xFF}, "5af"},
        ConversionCase{"NumberBytesBelow10GiveNothing", parsePolicyNumber, {0x00, 0x0F}, ""},
        ConversionCase{"KznoDateCenturyFirst", parseKznoBirthDate, {0x19, 0x85, 0x03, 0x05}, "05.03.1985"},
        ConversionCase{"KznoDateUpperCaseHex", parseKznoBirthDate, {0x1A, 0x0B, 0x0C, 0x0D}, "0D.0C.1A0B"},
        ConversionCase{"KznoDateShorterThanFourBytesIsUnknown", parseKznoBirthDate, {0x19, 0x85, 0x03}, ""},
        ConversionCase{"Utf8Surname",
                       convertByteToString,
                       {0xD0, 0x9F, 0xD0, 0xB5, 0xD1, 0x82, 0xD1, 0x80, 0xD0, 0xBE, 0xD0, 0xB2},
                       "Петров"},
        ConversionCase{"Utf8ByteSixtyFiveIsYo", convertByteToString, {0xD0, 0x9F, 0x65, 0xD1, 0x82}, "ПЁт"},
        ConversionCase{"Utf8LeadStaysInForce", convertByteToString, {0xD0, 0x90, 0x91, 0xD1, 0x80, 0x81}, "АБрс"},
        ConversionCase{"Utf8Before1stLeadD1RuleApplies", convertByteToString, {0x80}, "р"},
        ConversionCase{"Utf8SpaceAfterD0", convertByteToString, {0xD0, 0x20}, "\u03A0"},
        ConversionCase{"Utf8SpaceWithoutLead", convertByteToString, {0x20}, "\u03E0"},
        ConversionCase{"Utf8UpperEndOfD1Range", convertByteToString, {0xD1, 0xBF}, "\u047F"},
        ConversionCase{"Utf8LeadBytesAlone", convertByteToString, {0xD0, 0xD1}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecodeCase {
  const char* name;
  tlv::Bytes answer;
  model::Policy expected;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, HandsTheAnswerToTheNamedCardType) {
  const auto& c = GetParam();
  const auto policy = Decode(CardRecord{c.expected.Card, c.answer});
  ASSERT_TRUE(policy.has_value()) << policy.error().text;
  EXPECT_EQ(*policy, c.expected);
}

// The same bytes C8 C2 C0 CD under df10 are a surname on one card and a name on the other.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(
        DecodeCase{"KznoCard",
                   {0x70, 0x07, 0xDF, 0x10, 0x04, 0xC8, 0xC2, 0xC0, 0xCD, 0x90, 0x00},
                   model::Policy{.Card = "KZNOCard", .Surname = "ИВАН"}},
        DecodeCase{"RkCard",
                   {0x70, 0x07, 0xDF, 0x10, 0x04, 0xC8, 0xC2, 0xC0, 0xCD, 0x90, 0x00},
                   model::Policy{.Card = "RKSberCard", .Name = "ИВАН"}},
        DecodeCase{"MhiCard",
                   {0x62, 0x81, 0x04, 0x5F, 0x25, 0x01, 0x02, 0x90, 0x00},
                   model::Policy{.Card = "MHICard", .Gender = 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeFailure, AnswerWithoutOuterElementGivesTlvInvalidNull) {
  const auto policy = Decode(CardRecord{"KZNOCard", {0x6A, 0x82}});
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error().text, "TLV Invalid: null");
}

TEST(DecodeFailure, UnregisteredNameGivesCardReadDataError) {
  const auto policy = Decode(CardRecord{"OtherCard", {0x70, 0x00, 0x90, 0x00}});
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error().text, "Card read data error");
}

TEST(Registry, HoldsTheThreeCardTypeNames) {
  std::vector<std::string> names;
  for (const auto& entry : CardTypeHandlerMap()) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"KZNOCard", "MHICard", "RKSberCard"}));
}

}  // namespace
}  // namespace extension::card_reader::card_type
