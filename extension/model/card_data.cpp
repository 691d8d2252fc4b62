/*
 * Renders the push message as text, leaving the record to its own String overload.
 */
#include "extension/model/card_data.h"

namespace extension::model {

std::string String(const CardData& message) { return "Type - " + message.Type + ", data - " + String(message.Data); }

}  // namespace extension::model
