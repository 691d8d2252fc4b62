#include "extension/card_reader/pcsc/service.h"

#include <PCSC/winscard.h>
#include <fmt/format.h>

#include <mutex>

namespace extension::card_reader::pcsc {

api::Error ResultError(std::string_view call, std::int64_t code) {
  // Older pcsc-lite builds hand out the message in one static buffer, so reading it is serialised here.
  static std::mutex stringifyMutex;
  std::string message;
  {
    std::lock_guard lock(stringifyMutex);
    message = pcsc_stringify_error(static_cast<LONG>(code));
  }
  return api::Error{fmt::format("{} failed: 0x{:08X} ({})", call, static_cast<std::uint32_t>(code), message)};
}

}  // namespace extension::card_reader::pcsc
