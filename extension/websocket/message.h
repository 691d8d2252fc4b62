#pragma once

#include <string>
#include <string_view>

#include "extension/api/error.h"
#include "extension/model/card_data.h"
#include "extension/model/card_readers.h"
#include "extension/model/input_message.h"

namespace extension::websocket {

// The text of one outgoing message: the compact JSON of the web front followed by one line feed.
std::string EncodeMessage(const model::CardReaders& message);
std::string EncodeMessage(const model::CardData& message);
// The messages of changes, for pages that asked for them ("events" 2): {"type":"removed"} when the record
// went away, and {"type":"error","data":"<the device's error text>"} when a read failed.
std::string EncodeRemovedMessage();
std::string EncodeErrorMessage(std::string_view deviceError);

// Decodes the first JSON value of an incoming message into `record`, which a connection keeps across its
// messages: the key "type" matches in any letter case (the last such key wins), other keys are ignored, and a
// null (as the whole value or as the type) changes nothing. A value that is not an object, a type that is
// not a string, malformed JSON and an empty message fail; on failure `record` is left as it was. The key
// "events" (any letter case, last one wins) sets `Events` when it is a whole number; any other value of it
// is ignored as other keys are, so that no message that was served before fails now.
api::Status DecodeInputMessage(std::string_view text, model::InputMessage& record);

}  // namespace extension::websocket
