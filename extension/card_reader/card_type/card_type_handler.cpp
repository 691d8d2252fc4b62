#include "extension/card_reader/card_type/card_type_handler.h"

#include "extension/card_reader/card_type/kzno_card_type_handler.h"
#include "extension/card_reader/card_type/mhi_card_type_handler.h"
#include "extension/card_reader/card_type/rk_card_type_handler.h"

namespace extension::card_reader::card_type {

const CardTypeHandlers& CardTypeHandlerMap() {
  static const CardTypeHandlers handlers = {
      {"MHICard", std::make_shared<MHICardTypeHandler>()},
      {"RKSberCard", std::make_shared<RKCardTypeHandler>()},
      {"KZNOCard", std::make_shared<KZNOCardTypeHandler>()},
  };
  return handlers;
}

}  // namespace extension::card_reader::card_type
