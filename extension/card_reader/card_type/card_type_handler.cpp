/*
 * Builds the ordered list of card types; each handler holds no state and turns down a foreign card
 * with an empty result, so the next may try.
 */
#include "extension/card_reader/card_type/card_type_handler.h"

#include "extension/card_reader/card_type/kzno_card_type_handler.h"
#include "extension/card_reader/card_type/mhi_card_type_handler.h"
#include "extension/card_reader/card_type/rk_card_type_handler.h"

namespace extension::card_reader::card_type {

CardTypes MakeCardTypes() {
  return {std::make_shared<MhiCardTypeHandler>(), std::make_shared<RkCardTypeHandler>(),
          std::make_shared<KznoCardTypeHandler>()};
}

}  // namespace extension::card_reader::card_type
