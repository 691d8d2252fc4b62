/*
 * Makes text of unknown content fit for a log line. Quote and Escape share one loop, which eats
 * the text from the front, a decoded character or a single undecodable byte at a time, and appends
 * either the original bytes or an escape. Shortened cuts the raw text first and hands only the
 * kept part to `show`, so its limit counts input bytes and the result may be longer.
 */
#include "extension/text/quote.h"

#include <fmt/format.h>

#include "extension/text/utf8.h"

namespace extension::text {
namespace {

// Characters a reader of the log could not see: controls, the invisible spaces and format marks,
// line and paragraph separators, private use and non-characters.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F)) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || c >= 0xF0000) return false;
  // The last two code points of every plane, such as U+FFFE and U+1FFFF, are non-characters; the
  // mask ignores the plane and the lowest bit, so one test finds them all.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendEscaped(std::string& quoted, std::string_view text, bool escapeQuotes) {
  while (!text.empty()) {
    const auto [codePoint, length] = DecodeCodePoint(text);
    if (length == 0) {
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      // Only one byte goes, so decoding starts again at the very next one.
      text.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = text.substr(0, length);
    text.remove_prefix(length);
    switch (codePoint) {
      case '"': quoted += escapeQuotes ? "\\\"" : "\""; continue;
      // Escaped in both modes, so that a backslash followed by n in the text differs from a line
      // break.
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
    if (IsPrintable(codePoint))
      quoted += bytes;
    else if (codePoint < 0x80)
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned>(codePoint));
    else if (codePoint < 0x10000)
      quoted += fmt::format("\\u{:04x}", static_cast<unsigned>(codePoint));
    else
      quoted += fmt::format("\\U{:08x}", static_cast<unsigned>(codePoint));
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  AppendEscaped(quoted, text, true);
  return quoted + "\"";
}

std::string Escape(std::string_view text) {
  std::string escaped;
  AppendEscaped(escaped, text, false);
  return escaped;
}

std::string Shortened(std::string_view text, std::size_t maxBytes, std::string (*show)(std::string_view)) {
  if (text.size() <= maxBytes) return show(text);
  // The text is longer than maxBytes here, so text[cut] is in range. For "aé" (three bytes) and a
  // limit of 2, the byte at 2 continues the é, so the cut moves to 1 and "a" is kept.
  std::size_t cut = maxBytes;
  // Back to the start of the character the cut would split: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", show(text.substr(0, cut)), text.size());
}

std::string Shortened(std::string_view text, std::size_t maxBytes) {
  return Shortened(text, maxBytes, [](std::string_view kept) { return std::string(kept); });
}

}  // namespace extension::text
