#pragma once

#include <span>
#include <string>

#include "extension/api/error.h"
#include "extension/card_reader/tlv/tlv.h"
#include "extension/model/policy.h"

namespace extension::card_reader::card_type {

// Code point offset that maps the Windows-1251 Cyrillic letters 0xC0..0xFF onto U+0410..U+044F.
inline constexpr char32_t ASCII_UNICODE_DIFFERENCE_FOR_RK_CARD = 848;

// What one card read gives: the name of the card type that accepted the card and the card's final answer.
struct CardRecord {
  std::string Name;
  tlv::Bytes Answer;

  bool operator==(const CardRecord&) const = default;
};

// Parses the answer and lets the handler registered under the record's name pick the fields; sets `Card`.
api::Result<model::Policy> Decode(const CardRecord& record);

// Each byte plus 848 as one UTF-8 character; no exception for ASCII (a space becomes U+0370).
std::string convertAsciiBytesToString(std::span<const std::uint8_t> bytes);

// Four BCD bytes b0 b1 b2 b3 as "b0.b1.b2b3" in lower-case hexadecimal (25 12 19 80 -> "25.12.1980");
// later bytes are ignored. Fewer than four bytes give the empty text: the date is unknown.
std::string parseDate(std::span<const std::uint8_t> bytes);

// The low hexadecimal digit of each byte from 0x10 up; bytes below 0x10 give nothing (31 32 33 -> "123").
std::string parsePolicyNumber(std::span<const std::uint8_t> bytes);

}  // namespace extension::card_reader::card_type
