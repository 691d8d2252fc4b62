/*
 * Builds the text from the message's type alone; the events level is left out.
 */
#include "extension/model/input_message.h"

namespace extension::model {

std::string String(const InputMessage& message) { return "Type - " + message.type; }

}  // namespace extension::model
