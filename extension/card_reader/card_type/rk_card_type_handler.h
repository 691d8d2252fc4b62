#pragma once

#include "extension/card_reader/card_type/card_type_handler.h"

namespace extension::card_reader::card_type {

// The RK card: name and surname in the reverse tag order of the KZNO card, BCD birth date day first,
// insurance and policy numbers.
class RKCardTypeHandler final : public CardTypeHandler {
 public:
  api::Result<model::Policy> Decode(const tlv::Map& tlvMap) const override;
  api::Result<tlv::Bytes> GetData(pcsc::CardConnection& card) const override;
};

}  // namespace extension::card_reader::card_type
