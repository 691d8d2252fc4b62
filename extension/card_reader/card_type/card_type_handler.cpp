/*
 * Builds the list of card types that a connected card is offered to.
 */
#include "extension/card_reader/card_type/card_type_handler.h"

#include "extension/card_reader/card_type/kzno_card_type_handler.h"
#include "extension/card_reader/card_type/mhi_card_type_handler.h"
#include "extension/card_reader/card_type/rk_card_type_handler.h"

namespace extension::card_reader::card_type {

CardTypes MakeCardTypes() {
  // Each call makes new handlers, which the callers then share as const.
  return {std::make_shared<MHICardTypeHandler>(), std::make_shared<RKCardTypeHandler>(),
          std::make_shared<KZNOCardTypeHandler>()};
}

}  // namespace extension::card_reader::card_type
