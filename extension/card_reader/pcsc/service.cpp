#include "extension/card_reader/pcsc/service.h"

#include <fmt/format.h>

#include <string>

namespace extension::card_reader::pcsc {

api::Error ResultError(std::string_view call, std::int64_t code) {
  // A code is the 32-bit pattern whatever the width and sign of the type that carried it.
  const auto pattern = static_cast<std::uint32_t>(code);
  return api::Error{.text = fmt::format("{} failed: 0x{:08X} ({})", call, pattern, ResultMessage(pattern)),
                    .code = {api::ErrorCategory::PCSC, pattern}};
}

std::optional<std::uint32_t> ResultCode(const api::Error& error) {
  if (error.code.category != api::ErrorCategory::PCSC) return std::nullopt;
  return error.code.value;
}

}  // namespace extension::card_reader::pcsc
