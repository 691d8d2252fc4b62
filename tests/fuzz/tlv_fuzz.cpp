// Any card answer through the TLV parser, and every value parsed once more as the card types do with
// constructed tags.
#include <cstddef>
#include <cstdint>
#include <span>

#include "extension/card_reader/tlv/tlv.h"

namespace tlv = extension::card_reader::tlv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto outer = tlv::Parse(std::span(data, size));
  if (!outer) return 0;
  for (const auto& [tag, value] : *outer) {
    (void)tlv::Find(*outer, tag);
    (void)tlv::Parse(std::span<const std::uint8_t>(value));
  }
  (void)tlv::Parse(tlv::Find(*outer, "70"));
  return 0;
}
