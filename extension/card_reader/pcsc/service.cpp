#include "extension/card_reader/pcsc/service.h"

#include <fmt/format.h>

#include <charconv>
#include <string>

namespace extension::card_reader::pcsc {

api::Error ResultError(std::string_view call, std::int64_t code) {
  // A code is the 32-bit pattern whatever the width and sign of the type that carried it.
  const auto pattern = static_cast<std::uint32_t>(code);
  return api::Error{fmt::format("{} failed: 0x{:08X} ({})", call, pattern, ResultMessage(pattern))};
}

std::optional<std::uint32_t> ResultCode(const api::Error& error) {
  // Read back from the text ResultError wrote: " failed: 0x" and eight hexadecimal digits.
  constexpr std::string_view MARK = " failed: 0x";
  const auto at = error.text.find(MARK);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view digits = std::string_view(error.text).substr(at + MARK.size(), 8);
  std::uint32_t code = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), code, 16);
  if (failure != std::errc{} || end != digits.data() + digits.size() || digits.size() != 8) return std::nullopt;
  return code;
}

}  // namespace extension::card_reader::pcsc
