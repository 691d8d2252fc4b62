#pragma once

#include <span>
#include <string>

#include "extension/card_reader/card_type/card_type_handler.h"

namespace extension::card_reader::card_type {

// Code point offsets of DecodeMhiText after the lead bytes 0xD0 and 0xD1.
inline constexpr char32_t MHI_OFFSET_AFTER_LEAD_D0 = 896;
inline constexpr char32_t MHI_OFFSET_AFTER_LEAD_D1 = 960;

// The MHI card: a binary file of the outer tag 62 with UTF-8 Cyrillic names, BCD dates day first, the sex
// byte, the policy number and its issue date.
class MhiCardTypeHandler final : public CardTypeHandler {
 public:
  std::string_view Name() const override { return "MHICard"; }
  CardRead Read(pcsc::CardConnection& card) const override;
};

// The card's two-byte UTF-8 Cyrillic, decoded by arithmetic: 0xD0 and 0xD1 set the lead byte in force for
// the following bytes, every other byte adds 896 (after 0xD0) or 960 (otherwise); 0x65 always gives Ё.
std::string DecodeMhiText(std::span<const std::uint8_t> bytes);

}  // namespace extension::card_reader::card_type
