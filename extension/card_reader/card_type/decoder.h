#pragma once

#include <span>
#include <string>
#include <string_view>

#include "extension/api/error.h"
#include "extension/card_reader/pcsc/response.h"
#include "extension/card_reader/tlv/tlv.h"
#include "extension/model/policy.h"

namespace extension::card_reader::card_type {

// Code point offset that maps the Windows-1251 Cyrillic letters 0xC0..0xFF onto U+0410..U+044F.
inline constexpr char32_t WINDOWS_1251_LETTER_OFFSET = 848;

// The personal fields a card type picks out of the elements inside the outer element of its answer.
using FieldPicker = model::Policy (*)(const tlv::Map& fields);

// The policy in a card's final answer: the value of its `outerTag` element parsed as TLV once more, the
// personal fields picked by `pickFields`, and the fields of every card read set here: device "CARD_READER",
// card `cardType`, type "OMS20". An answer without the outer element fails with "TLV Invalid: null".
api::Result<model::Policy> DecodeAnswer(const pcsc::Response& answer, std::string_view outerTag,
                                        std::string_view cardType, FieldPicker pickFields);

// The record cards' Windows-1251 names as UTF-8: each byte plus WINDOWS_1251_LETTER_OFFSET, which decodes the
// Cyrillic letters 0xC0..0xFF the names are written in. Every other byte is shifted the same way (a space
// becomes U+0370, 0xA8 is not Ё): the page has always received such names in that form.
std::string DecodeWindows1251Letters(std::span<const std::uint8_t> bytes);

// Four BCD bytes b0 b1 b2 b3 as "b0.b1.b2b3" in lower-case hexadecimal (25 12 19 80 -> "25.12.1980");
// later bytes are ignored. Fewer than four bytes give the empty text: the date is unknown.
std::string ParseDate(std::span<const std::uint8_t> bytes);

// The low hexadecimal digit of each byte from 0x10 up; bytes below 0x10 give nothing (31 32 33 -> "123").
std::string ParsePolicyNumber(std::span<const std::uint8_t> bytes);

}  // namespace extension::card_reader::card_type
