#include "extension/card_reader/card_type/decoder.h"

#include <fmt/format.h>

#include "extension/text/utf8.h"

namespace extension::card_reader::card_type {
namespace {

constexpr const char* DEVICE_CARD_READER = "CARD_READER";
// Every card the system reads holds a policy of the 2020 form.
constexpr const char* POLICY_TYPE_OMS20 = "OMS20";

}  // namespace

api::Result<model::Policy> DecodeAnswer(const pcsc::Response& answer, std::string_view outerTag,
                                        std::string_view cardType, FieldPicker pickFields) {
  // The whole answer is parsed, status word and all: the status word reads as one more element, never
  // looked at.
  const auto outer = tlv::Parse(std::span<const std::uint8_t>(answer.Whole()));
  if (!outer) return std::unexpected(outer.error());
  const auto fields = tlv::Parse(tlv::Find(*outer, outerTag));
  if (!fields) return std::unexpected(fields.error());
  auto policy = pickFields(*fields);
  policy.device = DEVICE_CARD_READER;
  policy.card = cardType;
  policy.type = POLICY_TYPE_OMS20;
  return policy;
}

std::string DecodeWindows1251Letters(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) text::AppendCodePoint(text, b + WINDOWS_1251_LETTER_OFFSET);
  return text;
}

std::string ParseDate(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return "";
  return fmt::format("{:02x}.{:02x}.{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string ParsePolicyNumber(std::span<const std::uint8_t> bytes) {
  std::string number;
  for (const std::uint8_t b : bytes) {
    // The hexadecimal text without its first digit: one digit for 0x10..0xFF, none below.
    if (b >= 0x10) number += fmt::format("{:x}", b & 0x0F);
  }
  return number;
}

}  // namespace extension::card_reader::card_type
