/*
 * Pins the table that turns a six-bit code into a character, by sampling its ranges and their
 * edges. Letters run from 14 to 46, with Ё at 20 right after Е and Ь at 41 before Ъ at 42, so a
 * code can't be computed from the usual alphabet order.
 */
#include "extension/scanner/utils/chars.h"

#include <gtest/gtest.h>

namespace extension::scanner::utils {
namespace {

struct Case {
  int code;
  // A string and not a char, because a Cyrillic letter takes more than one byte in UTF-8.
  std::string_view character;
};

class CharsTest : public ::testing::TestWithParam<Case> {};

TEST_P(CharsTest, CodeGivesItsCharacter) {
  const Case c = GetParam();
  EXPECT_EQ(NAME_ALPHABET[static_cast<std::size_t>(c.code)], c.character) << "code " << c.code;
}

INSTANTIATE_TEST_SUITE_P(Alphabet, CharsTest,
                         ::testing::Values(Case{0, " "}, Case{1, "."}, Case{2, "-"}, Case{3, "\u2018"}, Case{4, "0"},
                                           Case{13, "9"}, Case{14, "А"}, Case{15, "Б"}, Case{19, "Е"}, Case{20, "Ё"},
                                           Case{21, "Ж"}, Case{23, "И"}, Case{24, "Й"}, Case{31, "Р"}, Case{32, "С"},
                                           Case{39, "Ш"}, Case{40, "Щ"}, Case{41, "Ь"}, Case{42, "Ъ"}, Case{43, "Ы"},
                                           Case{44, "Э"}, Case{45, "Ю"}, Case{46, "Я"}, Case{47, "*"}, Case{55, "*"},
                                           Case{62, "*"}, Case{63, "|"}));

TEST(CharsDigitsTest, DigitsRunFromCode4) {
  for (int digit = 0; digit <= 9; ++digit) {
    // Code 4 gives 0 and code 13 gives 9.
    EXPECT_EQ(NAME_ALPHABET[static_cast<std::size_t>(4 + digit)], std::string(1, static_cast<char>('0' + digit)));
  }
}

}  // namespace
}  // namespace extension::scanner::utils
