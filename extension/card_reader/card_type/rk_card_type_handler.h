#pragma once

#include "extension/card_reader/card_type/card_type_handler.h"

namespace extension::card_reader::card_type {

// The RK card: name and surname in the reverse tag order of the KZNO card, BCD birth date day first,
// insurance and policy numbers.
class RkCardTypeHandler final : public CardTypeHandler {
 public:
  std::string_view Name() const override { return "RKSberCard"; }
  CardRead Read(pcsc::CardConnection& card) const override;
};

}  // namespace extension::card_reader::card_type
