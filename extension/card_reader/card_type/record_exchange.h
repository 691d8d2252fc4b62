#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "extension/card_reader/card_type/card_type_handler.h"
#include "extension/card_reader/card_type/decoder.h"
#include "extension/card_reader/utils/commands.h"

namespace extension::card_reader::card_type {

// Reads a record card (KZNO, RK) and decodes it in one pass. Every listed command must be answered by a bare
// 61 xx or 6C xx; the final command asks for the xx of the last answer, and its non-empty answer is decoded
// from the outer element 70 with `pickFields`. Any other answer, or a failed transmission, refuses the card.
CardRead ReadRecordCard(pcsc::CardConnection& card, const std::vector<utils::Command>& commands,
                        const std::array<std::uint8_t, 4>& finalHead, std::string_view cardType,
                        FieldPicker pickFields);

}  // namespace extension::card_reader::card_type
