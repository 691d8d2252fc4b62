/*
 * Checks the functions that turn raw card bytes into text: Windows-1251 letters, packed dates,
 * policy numbers and the text of MHI cards. They share one signature, so a single parameterised
 * test runs them from one table of input bytes and expected string. Short or odd input is expected
 * to give an empty string or unusual characters, as the return type carries no error.
 */
#include "extension/card_reader/card_type/decoder.h"

#include <gtest/gtest.h>

#include "extension/card_reader/card_type/kzno_card_type_handler.h"
#include "extension/card_reader/card_type/mhi_card_type_handler.h"

namespace extension::card_reader::card_type {
namespace {

using Convert = std::string (*)(std::span<const std::uint8_t>);

// The name becomes part of the gtest name, so it must be unique in the table and hold only letters
// and digits.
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

// Windows-1251 bytes move up by 0x350 whatever they are: 0xC0 becomes U+0410, and a space becomes
// U+0370. MHI text adds 0x380 after a D0 lead byte and 0x3C0 after D1 or before the first lead, so
// 0x20 gives U+03A0 or U+03E0; a lead holds until the next one, and 0x65 is taken as Ё. Policy
// numbers keep the low hex digit of each byte from 0x10 up, so 35 3A FF gives 5af.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionTest,
    ::testing::Values(
        ConversionCase{"Windows1251CyrillicLetters", DecodeWindows1251Letters, {0xC8, 0xC2, 0xC0, 0xCD}, "ИВАН"},
        ConversionCase{"Windows1251FirstAndLastLetter", DecodeWindows1251Letters, {0xC0, 0xFF}, "Ая"},
        ConversionCase{"Windows1251SpaceIsShiftedToo", DecodeWindows1251Letters, {0x20}, "\u0370"},
        ConversionCase{"Windows1251A8IsNotYo", DecodeWindows1251Letters, {0xA8}, "\u03F8"},
        ConversionCase{"Windows1251Empty", DecodeWindows1251Letters, {}, ""},
        ConversionCase{"DateDayMonthCenturyYear", ParseDate, {0x25, 0x12, 0x19, 0x80}, "25.12.1980"},
        ConversionCase{"DateLeadingZeros", ParseDate, {0x01, 0x02, 0x20, 0x05}, "01.02.2005"},
        ConversionCase{"DateNibbleAboveNineIsLowerCase", ParseDate, {0x1A, 0x02, 0x20, 0x05}, "1a.02.2005"},
        ConversionCase{"DateIgnoresBytesAfterTheFourth", ParseDate, {0x05, 0x03, 0x19, 0x85, 0x77}, "05.03.1985"},
        ConversionCase{"DateShorterThanFourBytesIsUnknown", ParseDate, {0x05, 0x03, 0x19}, ""},
        ConversionCase{"NumberOfAsciiDigits", ParsePolicyNumber, {0x39, 0x38, 0x37}, "987"},
        ConversionCase{"NumberLowHexDigit", ParsePolicyNumber, {0x35, 0x3A, 0xFF}, "5af"},
        ConversionCase{"NumberBytesBelow10GiveNothing", ParsePolicyNumber, {0x00, 0x0F}, ""},
        ConversionCase{"KznoDateCenturyFirst", ParseKznoBirthDate, {0x19, 0x85, 0x03, 0x05}, "05.03.1985"},
        ConversionCase{"KznoDateUpperCaseHex", ParseKznoBirthDate, {0x1A, 0x0B, 0x0C, 0x0D}, "0D.0C.1A0B"},
        ConversionCase{"KznoDateShorterThanFourBytesIsUnknown", ParseKznoBirthDate, {0x19, 0x85, 0x03}, ""},
        ConversionCase{"MhiTextSurname",
                       DecodeMhiText,
                       {0xD0, 0x9F, 0xD0, 0xB5, 0xD1, 0x82, 0xD1, 0x80, 0xD0, 0xBE, 0xD0, 0xB2},
                       "Петров"},
        ConversionCase{"MhiTextByteSixtyFiveIsYo", DecodeMhiText, {0xD0, 0x9F, 0x65, 0xD1, 0x82}, "ПЁт"},
        ConversionCase{"MhiTextLeadStaysInForce", DecodeMhiText, {0xD0, 0x90, 0x91, 0xD1, 0x80, 0x81}, "АБрс"},
        ConversionCase{"MhiTextBefore1stLeadD1RuleApplies", DecodeMhiText, {0x80}, "р"},
        ConversionCase{"MhiTextSpaceAfterD0", DecodeMhiText, {0xD0, 0x20}, "\u03A0"},
        ConversionCase{"MhiTextSpaceWithoutLead", DecodeMhiText, {0x20}, "\u03E0"},
        ConversionCase{"MhiTextUpperEndOfD1Range", DecodeMhiText, {0xD1, 0xBF}, "\u047F"},
        ConversionCase{"MhiTextLeadBytesAlone", DecodeMhiText, {0xD0, 0xD1}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace extension::card_reader::card_type
