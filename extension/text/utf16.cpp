/*
 * Converts between UTF-8 and UTF-16 by way of single code points. Input that cannot be decoded
 * becomes a replacement character and the loop goes on, so neither direction reports an error.
 */
#include "extension/text/utf16.h"

#include <algorithm>

#include "extension/text/utf8.h"

namespace extension::text {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Above U+FFFF the offset from 0x10000 has 20 bits, ten for each surrogate: U+1F600 has offset
// 0xF600 and becomes D83D DE00.
void AppendUtf16(std::u16string& out, char32_t codePoint) {
  if (codePoint < 0x10000) {
    out += static_cast<char16_t>(codePoint);
    return;
  }
  codePoint -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
  out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
}

}  // namespace

std::u16string Utf16FromUtf8(std::string_view text) {
  std::u16string out;
  while (!text.empty()) {
    const auto [codePoint, length] = DecodeCodePoint(text);
    AppendUtf16(out, length == 0 ? REPLACEMENT : codePoint);
    // A failed decode has length 0; stepping one byte anyway keeps the loop moving.
    text.remove_prefix(std::max<std::size_t>(length, 1));
  }
  return out;
}

std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A high surrogate in last place has no partner to read and is replaced below.
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendCodePoint(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendCodePoint(out, REPLACEMENT);
    } else {
      AppendCodePoint(out, unit);
    }
  }
  return out;
}

}  // namespace extension::text
