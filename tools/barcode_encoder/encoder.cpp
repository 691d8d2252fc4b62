/*
 * Builds the bytes of a policy barcode from readable fields. Encode picks the form by kind: an ENP
 * is its 16 characters copied as they are, while OMS10 and OMS20 go through EncodeLayout, which
 * joins the number, the packed name, the gender and the two dates into one binary message. The
 * first field that fails ends the encoding, and its error text is handed up unchanged. ParseDate
 * stands apart: it turns typed text into the kind of date that Fields holds.
 */
#include "tools/barcode_encoder/encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "extension/scanner/utils/chars.h"
#include "extension/text/utf8.h"

namespace barcode_encoder {

namespace model = extension::scanner::model;
namespace text = extension::text;

namespace {

using namespace std::chrono;

// Counted in 6-bit codes: 56 fill 42 bytes and 68 fill 51, both with no bits to spare.
constexpr std::size_t OMS10_NAME_CODES = 56;
constexpr std::size_t OMS20_NAME_CODES = 68;

// Lower-case Cyrillic letters become capitals, so that readable names can be typed as they are.
char32_t ToCapital(char32_t c) {
  if (c >= U'а' && c <= U'я') return c - 0x20;
  // ё (U+0451) lies outside the run from а to я, and its capital is not 0x20 below it.
  if (c == U'ё') return U'Ё';
  return c;
}

// The code is the character's index in NAME_ALPHABET. EncodeFullName writes six bits of it, so an
// index above 63 would lose its top bits.
api::Result<int> CodeOf(char32_t c) {
  std::string character;
  text::AppendCodePoint(character, ToCapital(c));
  // The first match, so "*" takes code 47 of the sixteen asterisks.
  const auto found = std::find(utils::NAME_ALPHABET.begin(), utils::NAME_ALPHABET.end(), character);
  if (found == utils::NAME_ALPHABET.end())
    return api::Fail(fmt::format("character \"{}\" is not in the barcode alphabet", character));
  return static_cast<int>(found - utils::NAME_ALPHABET.begin());
}

api::Result<std::uint64_t> ParseNumber(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be digits: a sign, a space or a trailing letter fails. The upper bound is
  // what the seven number bytes in EncodeLayout can hold.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || value >= (1ULL << 56)) {
    return api::Fail(fmt::format("policy number \"{}\" is not a decimal number below 2^56", digits));
  }
  return value;
}

api::Result<std::vector<std::uint8_t>> EncodeEnp(const Fields& fields) {
  if (fields.number.size() != model::ENP_LENGTH) {
    return api::Fail(
        fmt::format("an ENP number has 16 characters, \"{}\" has {}", fields.number, fields.number.size()));
  }
  return std::vector<std::uint8_t>(fields.number.begin(), fields.number.end());
}

api::Result<std::vector<std::uint8_t>> EncodeLayout(const Fields& fields) {
  const bool oms10 = fields.kind == utils::PolicyType::OMS10;
  auto number = ParseNumber(fields.number);
  if (!number) return std::unexpected(number.error());
  // The two separators take codes as well, which leaves 54 for the letters in OMS10.
  auto name = EncodeFullName(fields.surname + "|" + fields.name + "|" + fields.patronymic,
                             oms10 ? OMS10_NAME_CODES : OMS20_NAME_CODES);
  if (!name) return std::unexpected(name.error());
  // The packed bytes are turned round, not the codes, so the padding of a short name comes first.
  if (oms10) std::reverse(name->begin(), name->end());
  auto birth = EncodeDayCount(fields.birthDate);
  if (!birth) return std::unexpected(birth.error());
  std::vector<std::uint8_t> expiry{0, 0};
  if (fields.expiryDate) {
    auto count = EncodeDayCount(*fields.expiryDate);
    if (!count) return std::unexpected(count.error());
    // A first byte of 0 means "no expiry", so the first 256 days cannot be written as an expiry date.
    if ((*count)[0] == 0) return api::Fail("an expiry date before 13.09.1900 cannot be encoded");
    expiry = *count;
  }
  std::vector<std::uint8_t> message{static_cast<std::uint8_t>(fields.kind), 0};
  // Seven bytes, highest first: 258 gives 0 0 0 0 0 1 2.
  for (int shift = 48; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(*number >> shift));
  message.insert(message.end(), name->begin(), name->end());
  message.push_back(fields.gender);
  message.insert(message.end(), birth->begin(), birth->end());
  message.insert(message.end(), expiry.begin(), expiry.end());
  return message;
}

}  // namespace

api::Result<std::vector<std::uint8_t>> Encode(const Fields& fields) {
  switch (fields.kind) {
    case utils::PolicyType::ENP: return EncodeEnp(fields);
    case utils::PolicyType::OMS10:
    case utils::PolicyType::OMS20: return EncodeLayout(fields);
    default: return api::Fail(fmt::format("unknown barcode kind {}", static_cast<int>(fields.kind)));
  }
}

api::Result<std::vector<std::uint8_t>> EncodeFullName(std::string_view text, std::size_t codeCount) {
  std::vector<int> codes;
  while (!text.empty()) {
    const auto [codePoint, length] = text::DecodeCodePoint(text);
    // Going on with a length of 0 would never shorten the text, and the loop would not end.
    if (length == 0) return api::Fail("the full name is not valid UTF-8");
    auto code = CodeOf(codePoint);
    if (!code) return std::unexpected(code.error());
    codes.push_back(*code);
    text.remove_prefix(length);
  }
  // Checked before the resize, which would silently cut a long name.
  if (codes.size() > codeCount) {
    return api::Fail(fmt::format("the full name has {} characters, the field holds {}", codes.size(), codeCount));
  }
  codes.resize(codeCount, 0);
  std::vector<std::uint8_t> bytes((codeCount * 6 + 7) / 8, 0);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    for (int bit = 0; bit < 6; ++bit) {
      // Codes run across byte borders: the second one starts at bit 6, so 47 (101111) puts 10 at
      // the low end of byte 0 and 1111 in the high half of byte 1.
      if (((codes[i] >> (5 - bit)) & 1) == 0) continue;
      const std::size_t position = i * 6 + static_cast<std::size_t>(bit);
      bytes[position / 8] |= static_cast<std::uint8_t>(0x80 >> (position % 8));
    }
  }
  return bytes;
}

api::Result<std::vector<std::uint8_t>> EncodeDayCount(year_month_day date) {
  if (!date.ok()) return api::Fail("not a calendar date");
  const auto count = (sys_days(date) - sys_days(year{1900} / January / 1)).count();
  if (count < 0 || count > 0xFFFF) return api::Fail("dates run from 01.01.1900 to 06.06.2079");
  // 1 January 2000 is day 36524, or 0x8EAC, and gives 8E AC.
  return std::vector<std::uint8_t>{static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF)};
}

api::Result<year_month_day> ParseDate(std::string_view text) {
  const auto fail = [&] { return api::Fail(fmt::format("\"{}\" is not a date written dd.mm.yyyy", text)); };
  // The length is tested first, so the fixed offsets used from here on stay inside the text.
  if (text.size() != 10 || text[2] != '.' || text[5] != '.') return fail();
  const auto number = [&](std::size_t from, std::size_t length) -> std::optional<int> {
    int value = 0;
    const char* begin = text.data() + from;
    const auto [end, error] = std::from_chars(begin, begin + length, value);
    if (error != std::errc{} || end != begin + length) return std::nullopt;
    return value;
  };
  const auto d = number(0, 2);
  const auto m = number(3, 2);
  const auto y = number(6, 4);
  if (!d || !m || !y) return fail();
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  // Refuses days such as 31.02.2000. A date in 1899 passes here and fails only in EncodeDayCount.
  if (!date.ok()) return fail();
  return date;
}

}  // namespace barcode_encoder
