#include "extension/card_reader/card_type/decoder.h"

#include <fmt/format.h>

#include "extension/card_reader/card_type/card_type_handler.h"
#include "extension/text/utf8.h"

namespace extension::card_reader::card_type {

api::Result<model::Policy> Decode(const CardRecord& record) {
  const auto handler = CardTypeHandlerMap().find(record.Name);
  // Only the receiver builds records, always with a registered name; anything else is no readable card.
  if (handler == CardTypeHandlerMap().end()) return api::Fail(CARD_READ_DATA_ERROR);
  const auto tlvMap = tlv::Parse(std::span<const std::uint8_t>(record.Answer));
  if (!tlvMap) return std::unexpected(tlvMap.error());
  auto policy = handler->second->Decode(*tlvMap);
  if (!policy) return policy;
  policy->Card = record.Name;
  return policy;
}

std::string convertAsciiBytesToString(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) text::AppendRune(text, b + ASCII_UNICODE_DIFFERENCE_FOR_RK_CARD);
  return text;
}

std::string parseDate(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return "";
  return fmt::format("{:02x}.{:02x}.{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string parsePolicyNumber(std::span<const std::uint8_t> bytes) {
  std::string number;
  for (const std::uint8_t b : bytes) {
    // The hexadecimal text without its first digit: one digit for 0x10..0xFF, none below.
    if (b >= 0x10) number += fmt::format("{:x}", b & 0x0F);
  }
  return number;
}

}  // namespace extension::card_reader::card_type
