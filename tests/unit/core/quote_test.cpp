/*
 * Checks how text is made visible for messages: `Quote` escapes and adds double quotes, `Escape`
 * does the same without them, and `Shortened` cuts long text and tells its full size. The last
 * tests join the two by handing `Quote` to `Shortened` as the way to show the kept part.
 */
#include "extension/text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace extension::text {
namespace {

// The expected text is mostly a raw literal, so backslashes in it are the ones `Quote` must write.
struct QuoteCase {
  const char* name;
  std::string text;
  std::string quoted;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesWhatCannotBeSeen) { EXPECT_EQ(Quote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    testing::Values(
        QuoteCase{"Empty", "", R"("")"}, QuoteCase{"Version", "1.0.2", R"("1.0.2")"},
        QuoteCase{"DoubleQuote", R"(say "hi")", R"("say \"hi\"")"}, QuoteCase{"Backslash", R"(C:\log)", R"("C:\\log")"},
        QuoteCase{"SingleQuoteKept", "it's", R"("it's")"},
        QuoteCase{"NamedControls", "a\nb\tc\rd\a\b\f\v", R"("a\nb\tc\rd\a\b\f\v")"},
        QuoteCase{"OtherControlByte", std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
        QuoteCase{"NulByte", std::string("a\0b", 3), R"("a\x00b")"},
        QuoteCase{"InvalidUtf8Byte", "a\xff", R"("a\xff")"}, QuoteCase{"CutUtf8Sequence", "\xe2\x82", R"("\xe2\x82")"},
        QuoteCase{"CyrillicKept", "Иванов Иван", R"("Иванов Иван")"},
        QuoteCase{"EmojiKept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        QuoteCase{"LineSeparator", "\xE2\x80\xA8", R"("\u2028")"}, QuoteCase{"C1Control", "\xC2\x85", R"("\u0085")"},
        QuoteCase{"NoBreakSpace", "\xC2\xA0", R"("\u00a0")"}, QuoteCase{"ByteOrderMark", "\xEF\xBB\xBF", R"("\ufeff")"},
        QuoteCase{"NonCharacterAboveBmp", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"}),
    [](const auto& info) { return info.param.name; });

TEST(EscapeTest, LikeQuoteWithoutTheQuotes) {
  EXPECT_EQ(Escape("readers"), "readers");
  EXPECT_EQ(Escape("say \"hi\"\n\\"), "say \"hi\"\\n\\\\");
  EXPECT_EQ(Escape("\xff\u2028"), "\\xff\\u2028");
}

struct ShortenedCase {
  const char* name;
  std::string text;
  // Limits the bytes of the original text, not its characters and not the result, which grows by
  // the "... (N bytes)" note.
  std::size_t maxBytes;
  std::string shortened;
};

class ShortenedTest : public testing::TestWithParam<ShortenedCase> {};

TEST_P(ShortenedTest, CutsAtACharactersStart) {
  EXPECT_EQ(Shortened(GetParam().text, GetParam().maxBytes), GetParam().shortened);
}

// The letter after "ab" takes bytes 3 and 4. A limit of 3 would split it, so the cut moves back to
// 2; a limit of 4 keeps it whole. The literals are broken before "cd" because the hex escape would
// otherwise take those letters as further digits.
INSTANTIATE_TEST_SUITE_P(Cases, ShortenedTest,
                         testing::Values(ShortenedCase{"FitsAsItIs", "abc", 3, "abc"},
                                         ShortenedCase{"Cut", "abcdef", 3, "abc... (6 bytes)"},
                                         ShortenedCase{"NeverInsideACharacter",
                                                       "ab\xD0\x98"
                                                       "cd",
                                                       3, "ab... (6 bytes)"},
                                         ShortenedCase{"WholeCharacterKept",
                                                       "ab\xD0\x98"
                                                       "cd",
                                                       4, "ab\xD0\x98... (6 bytes)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit applies before quoting: "a\nb" is 3 bytes and fits, though its quoted form is longer.
// In the second call 4 would split the last letter, so 3 bytes are quoted and the note follows
// outside the quotes.
TEST(ShortenedTest, ShowsTheKeptPartTheWayAsked) {
  EXPECT_EQ(Shortened("a\nb", 3, Quote), "\"a\\nb\"");
  EXPECT_EQ(Shortened("a\nb\xD0\x98", 4, Quote), "\"a\\nb\"... (5 bytes)");
}

}  // namespace
}  // namespace extension::text
