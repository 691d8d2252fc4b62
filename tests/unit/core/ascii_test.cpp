/*
 * Checks the ASCII text helpers with tables of cases and, for the byte classes, with all 256 byte
 * values. The common rule is that only the 26 letter pairs are folded: characters beside the
 * letter ranges, NUL and bytes from 0x80 up must come through as they are. Strings that hold a NUL
 * are built with a length, since a plain literal would be cut there.
 */
#include "extension/text/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace extension::text {
namespace {

struct CaseFoldCase {
  const char* name;
  std::string a;
  std::string b;
  bool equal;
};

class EqualsIgnoringAsciiCaseTest : public testing::TestWithParam<CaseFoldCase> {};

TEST_P(EqualsIgnoringAsciiCaseTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(EqualsIgnoringAsciiCase(GetParam().a, GetParam().b), GetParam().equal);
  // Swapping the arguments must not change the answer; a comparison that walks only the first
  // string's length would find "Upgrad" equal to "Upgrade" in one of the two orders.
  EXPECT_EQ(EqualsIgnoringAsciiCase(GetParam().b, GetParam().a), GetParam().equal);
}

// '@' and '`' are 0x40 and 0x60, '[' and '{' are 0x5B and 0x7B, and the Cyrillic pair ends in 0x98
// and 0xB8. Each pair differs in bit 0x20 just as 'A' and 'a' do, so folding by that bit without a
// range check would call them equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqualsIgnoringAsciiCaseTest,
    testing::Values(CaseFoldCase{"BothEmpty", "", "", true}, CaseFoldCase{"Same", "websocket", "websocket", true},
                    CaseFoldCase{"MixedCase", "WebSocket", "wEBsOCKET", true},
                    CaseFoldCase{"DigitsAndPunctuation", "Port_8080-x", "PORT_8080-X", true},
                    CaseFoldCase{"Prefix", "Upgrade", "Upgrad", false}, CaseFoldCase{"Empty", "", "a", false},
                    CaseFoldCase{"OtherLetter", "keep-alive", "keep-alivE ", false},
                    // '@' and '`' sit next to the letters; '[' is 'A' - 'a' away from '{'.
                    CaseFoldCase{"NeighboursOfLetters", "@[`", "`{@", false},
                    CaseFoldCase{"NonAsciiNotFolded", "\xD0\x98", "\xD0\xB8", false},
                    CaseFoldCase{"NonAsciiSame", "\xD0\x98x", "\xD0\x98X", true},
                    CaseFoldCase{"NulInside", std::string("a\0b", 3), std::string("A\0B", 3), true}),
    [](const auto& info) { return info.param.name; });

TEST(ToLowerAsciiTest, LowersAsciiLettersAndKeepsEveryOtherByte) {
  EXPECT_EQ(ToLowerAscii(""), "");
  EXPECT_EQ(ToLowerAscii("LocalHost.LOCALHOST"), "localhost.localhost");
  EXPECT_EQ(ToLowerAscii("@[`{Z\xD0\x98"), "@[`{z\xD0\x98");
  EXPECT_EQ(ToLowerAscii(std::string("A\0B", 3)), std::string("a\0b", 3));
}

struct HexCase {
  const char* name;
  std::string digits;
  std::optional<std::uint32_t> value;
};

class ParseHexTest : public testing::TestWithParam<HexCase> {};

TEST_P(ParseHexTest, ReadsDigitsOfEitherCase) { EXPECT_EQ(ParseHex(GetParam().digits), GetParam().value); }

// Eight digits fill the 32 bits, so a ninth is refused instead of pushing out the top ones. A sign
// or leading space is refused too, though strtoul would accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHexTest,
    testing::Values(HexCase{"Zero", "0", 0u}, HexCase{"PercentEscape", "2f", 0x2Fu}, HexCase{"Upper", "2F", 0x2Fu},
                    HexCase{"Surrogate", "D83d", 0xD83Du}, HexCase{"NineDigits", "123456789", std::nullopt},
                    HexCase{"EightDigits", "ffffFFFF", 0xFFFFFFFFu}, HexCase{"LeadingZeros", "00000001", 1u},
                    HexCase{"Empty", "", std::nullopt}, HexCase{"NotHex", "0g", std::nullopt},
                    HexCase{"Sign", "+1", std::nullopt}, HexCase{"Space", " 1", std::nullopt},
                    HexCase{"NeighboursOfLetters", "@", std::nullopt}, HexCase{"Backtick", "`", std::nullopt},
                    HexCase{"SlashAndColon", "/:", std::nullopt}, HexCase{"NonAscii", "\xC3\xA9", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Every byte against the classes spelled out, so that a neighbour of a range ('@', '[', '`', '{', '/', ':')
// or a byte from 0x80 up is caught.
TEST(ByteClassTest, AdmitsExactlyTheAsciiCharactersOfEachClass) {
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string digits = "0123456789";
  const std::string hexDigits = "0123456789abcdefABCDEF";
  // find looks only at the characters of the set, not at its terminator, so NUL belongs to no
  // class.
  const auto in = [](const std::string& set, char byte) { return set.find(byte) != std::string::npos; };
  // The counter is an int because an 8-bit type could not reach 256 and end the loop.
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    EXPECT_EQ(IsAsciiDigit(byte), in(digits, byte)) << c;
    EXPECT_EQ(IsAsciiLetter(byte), in(lower, byte) || in(upper, byte)) << c;
    EXPECT_EQ(IsAsciiAlphaNumeric(byte), in(lower + upper + digits, byte)) << c;
    EXPECT_EQ(IsHexDigit(byte), in(hexDigits, byte)) << c;
    // The two alphabets run in step: 'C' is at 2 in upper, and 2 in lower is 'c'.
    EXPECT_EQ(ToLowerAscii(byte), in(upper, byte) ? lower[upper.find(byte)] : byte) << c;
  }
}

}  // namespace
}  // namespace extension::text
