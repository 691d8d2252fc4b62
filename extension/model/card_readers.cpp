/*
 * Renders the reader-list message as text, leaving the list to another String overload.
 */
#include "extension/model/card_readers.h"

namespace extension::model {

std::string String(const CardReaders& message) { return "Type - " + message.Type + ", data - " + String(message.Data); }

}  // namespace extension::model
