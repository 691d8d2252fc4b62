#include "extension/text/quote.h"

#include <fmt/format.h>

#include "extension/text/utf8.h"

namespace extension::text {
namespace {

// Characters a reader of the log could not see: controls, the invisible spaces and format marks,
// line and paragraph separators, private use and non-characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  while (!text.empty()) {
    const auto [rune, length] = DecodeRune(text);
    if (length == 0) {
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = text.substr(0, length);
    text.remove_prefix(length);
    switch (rune) {
      case '"': quoted += "\\\""; continue;
      case '\\': quoted += "\\\\"; continue;
      case '\a': quoted += "\\a"; continue;
      case '\b': quoted += "\\b"; continue;
      case '\f': quoted += "\\f"; continue;
      case '\n': quoted += "\\n"; continue;
      case '\r': quoted += "\\r"; continue;
      case '\t': quoted += "\\t"; continue;
      case '\v': quoted += "\\v"; continue;
      default: break;
    }
    if (IsPrintable(rune))
      quoted += bytes;
    else if (rune < 0x80)
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
    else if (rune < 0x10000)
      quoted += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
    else
      quoted += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
  }
  return quoted + "\"";
}

}  // namespace extension::text
