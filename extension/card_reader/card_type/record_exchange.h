#pragma once

#include <array>
#include <vector>

#include "extension/api/error.h"
#include "extension/card_reader/pcsc/owners.h"
#include "extension/card_reader/tlv/tlv.h"
#include "extension/card_reader/utils/commands.h"

namespace extension::card_reader::card_type {

// The exchange of the record cards (KZNO, RK): every listed command must be answered by a bare 61 xx or
// 6C xx; the final command asks for the xx of the last answer, and its non-empty answer is the result.
api::Result<tlv::Bytes> readRecordCard(pcsc::CardConnection& card, const std::vector<utils::Command>& commands,
                                       const std::array<std::uint8_t, 4>& finalHead);

// The TLV fields the record cards keep under their outer tag 70, parsed; "TLV Invalid: null" without it.
api::Result<tlv::Map> recordCardFields(const tlv::Map& tlvMap);

}  // namespace extension::card_reader::card_type
