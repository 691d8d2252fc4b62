#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "extension/api/error.h"

namespace extension::card_reader::tlv {

// Bytes as the card gave them.
using Bytes = std::vector<std::uint8_t>;

// One level of tag-length-value data: tag text ("70", "5f2b", "9f2") to value bytes.
using Map = std::map<std::string, Bytes, std::less<>>;

// Splits one level of TLV data. Constructed values stay raw bytes for their user to parse again.
// An absent input (nullopt, as Find gives for a missing tag) fails with "TLV Invalid: null"; anything
// else parses: lengths past the end are cut short, later tags replace earlier ones, and an element whose
// tag or length byte is cut off by the end of the input is dropped.
api::Result<Map> Parse(std::optional<std::span<const std::uint8_t>> tlv);

// The value under `tag`, or nullopt when the map has none.
std::optional<std::span<const std::uint8_t>> Find(const Map& map, std::string_view tag);

// Text of a tag: each byte in lower-case hexadecimal without leading zeros (05 -> "5", 5F 05 -> "5f5").
std::string TagText(std::span<const std::uint8_t> tagBytes);

}  // namespace extension::card_reader::tlv
