/*
 * Checks the conversions between UTF-16 and UTF-8, one table for each direction. Both tables share
 * one case type, whose two strings swap the roles of input and expected output. Malformed input
 * must come out as U+FFFD, with the valid text around it kept.
 */
#include "extension/text/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace extension::text {
namespace {

struct WideCase {
  const char* name;
  std::u16string wide;
  std::string utf8;
};

class Utf8FromUtf16Test : public testing::TestWithParam<WideCase> {};

TEST_P(Utf8FromUtf16Test, Utf16BecomesUtf8) { EXPECT_EQ(Utf8FromUtf16(GetParam().wide), GetParam().utf8); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8FromUtf16Test,
    testing::Values(WideCase{"ascii", u"Reader 0", "Reader 0"}, WideCase{"cyrillic", u"Считыватель", "Считыватель"},
                    WideCase{"astral", u"\U0001F4B3 card", "\U0001F4B3 card"},
                    WideCase{"lone_high_surrogate", std::u16string{u'A', char16_t(0xD83D), u'B'}, "A\uFFFDB"},
                    WideCase{"lone_low_surrogate", std::u16string{char16_t(0xDCB3)}, "\uFFFD"},
                    WideCase{"empty", u"", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class Utf16FromUtf8Test : public testing::TestWithParam<WideCase> {};

// In the broken case 0xFF can never occur in UTF-8 and 0xD0 opens a two-byte sequence that the end
// cuts off; each gives one U+FFFD. That literal is split because "B" would otherwise be read as a
// hex digit of the escape.
TEST_P(Utf16FromUtf8Test, Utf8BecomesUtf16) { EXPECT_EQ(Utf16FromUtf8(GetParam().utf8), GetParam().wide); }

// Broken bytes become replacement characters rather than being dropped.
INSTANTIATE_TEST_SUITE_P(Cases, Utf16FromUtf8Test,
                         testing::Values(WideCase{"cyrillic_and_astral", u"Считыватель \U0001F4B3",
                                                  "Считыватель \U0001F4B3"},
                                         WideCase{"broken_bytes", u"A\uFFFDB\uFFFD",
                                                  "A\xFF"
                                                  "B\xD0"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace extension::text
