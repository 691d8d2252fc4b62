/*
 * Classifies, folds and parses single ASCII bytes by range comparison. LowerAscii is the base: the
 * letter and hex tests fold first and then need one range, and the case-blind comparison folds
 * both sides as it goes, without building lowered copies.
 */
#include "extension/text/ascii.h"

#include <algorithm>

namespace extension::text {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a byte IsHexDigit admits.
std::uint32_t HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return static_cast<std::uint32_t>(c - '0');
  // 'C' folds to 'c', which gives 2 + 10 = 12.
  return static_cast<std::uint32_t>(LowerAscii(c) - 'a' + 10);
}

}  // namespace

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAsciiLetter(char c) {
  const char lower = LowerAscii(c);
  return lower >= 'a' && lower <= 'z';
}

bool IsAsciiAlphaNumeric(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }

bool IsHexDigit(char c) {
  const char lower = LowerAscii(c);
  return IsAsciiDigit(c) || (lower >= 'a' && lower <= 'f');
}

char ToLowerAscii(char c) { return LowerAscii(c); }

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), LowerAscii);
  return lower;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, LowerAscii, LowerAscii);
}

std::optional<std::uint32_t> ParseHex(std::string_view digits) {
  // Eight digits fill the 32 bits; more could overflow.
  if (digits.empty() || digits.size() > 8 || !std::ranges::all_of(digits, IsHexDigit)) return std::nullopt;
  std::uint32_t value = 0;
  // Most significant digit first: "1aF" gives 1, then 1 * 16 + 10 = 26, then 26 * 16 + 15 = 431.
  for (const char c : digits) value = value * 16 + HexDigitValue(c);
  return value;
}

}  // namespace extension::text
