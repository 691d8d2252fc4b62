#include "extension/card_reader/tlv/tlv.h"

#include <fmt/format.h>

namespace extension::card_reader::tlv {
namespace {

// A first tag byte with the low five bits set announces a second tag byte.
constexpr std::uint8_t MULTI_BYTE_TAG_MASK = 0x1F;
// Length marker: the length follows in the next byte.
constexpr std::uint8_t ONE_BYTE_LONG_LENGTH = 0x81;

}  // namespace

std::string TagText(std::span<const std::uint8_t> tagBytes) {
  std::string text;
  for (const std::uint8_t b : tagBytes) text += fmt::format("{:x}", b);
  return text;
}

api::Result<Map> Parse(std::optional<std::span<const std::uint8_t>> tlv) {
  if (!tlv) return api::Fail("TLV Invalid: null");
  const std::span<const std::uint8_t> in = *tlv;
  const std::size_t n = in.size();
  Map map;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t tagStart = i;
    if ((in[i] & MULTI_BYTE_TAG_MASK) == MULTI_BYTE_TAG_MASK) ++i;  // never more than two tag bytes
    if (i + 1 >= n) break;  // tag or length cut off by the end: nothing sound to store
    std::size_t length = in[i + 1];
    std::size_t valueStart = i + 2;
    if (in[i + 1] == ONE_BYTE_LONG_LENGTH) {
      if (i + 2 >= n) break;
      length = in[i + 2];
      valueStart = i + 3;
    }
    const std::size_t valueEnd = std::min(valueStart + length, n);
    map.insert_or_assign(TagText(in.subspan(tagStart, i - tagStart + 1)),
                         Bytes(in.begin() + valueStart, in.begin() + valueEnd));
    i = valueEnd;
  }
  return map;
}

std::optional<std::span<const std::uint8_t>> Find(const Map& map, std::string_view tag) {
  const auto found = map.find(tag);
  if (found == map.end()) return std::nullopt;
  return std::span<const std::uint8_t>(found->second);
}

}  // namespace extension::card_reader::tlv
