#include "extension/scanner/message_summary.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "extension/text/ascii.h"
#include "extension/text/utf8.h"

namespace extension::scanner {
namespace {

bool IsLineEnd(std::uint8_t byte) { return byte == '\r' || byte == '\n'; }

// "digits", "printable text" (UTF-8 without control characters) or "binary".
std::string_view KindOf(std::string_view body) {
  if (std::ranges::all_of(body, text::IsAsciiDigit)) return "digits";
  for (std::size_t i = 0; i < body.size();) {
    const auto [codePoint, length] = text::DecodeCodePoint(body.substr(i));
    const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0);
    if (length == 0 || control) return "binary";
    i += length;
  }
  return "printable text";
}

// The line end's bytes by their names: "CR LF".
std::string LineEndNames(std::span<const std::uint8_t> lineEnd) {
  std::string names;
  for (const std::uint8_t byte : lineEnd) {
    if (!names.empty()) names += ' ';
    names += byte == '\r' ? "CR" : "LF";
  }
  return names;
}

}  // namespace

std::string SummarizeMessage(std::span<const std::uint8_t> bytes) {
  const std::string length = fmt::format("{} byte{}", bytes.size(), bytes.size() == 1 ? "" : "s");
  // A scanner set to end each barcode with a line end sends one; naming it tells how the scanner is set up.
  const auto bodyEnd = std::find_if(bytes.rbegin(), bytes.rend(), [](std::uint8_t b) { return !IsLineEnd(b); });
  const auto body = bytes.first(static_cast<std::size_t>(bytes.rend() - bodyEnd));
  const auto lineEnd = bytes.subspan(body.size());
  if (body.empty()) return lineEnd.empty() ? length : length + ", " + LineEndNames(lineEnd) + " alone";
  const std::string_view kind = KindOf({reinterpret_cast<const char*>(body.data()), body.size()});
  if (kind == "binary" || lineEnd.empty()) return length + ", " + std::string(kind);
  return length + ", " + std::string(kind) + " then " + LineEndNames(lineEnd);
}

}  // namespace extension::scanner
