#pragma once

#include <string>

namespace extension::model {

// Push-mode message from the page; only the type "readers" means something.
struct InputMessage {
  std::string type;  // "type"
  // "events": what more the page asks to be told. 0 (absent): the record alone, as pages always got it;
  // EVENTS_CHANGES or more: also the record going away, device errors and changes of the reader list.
  int events = 0;
};

// The "events" level at which a page gets the messages of changes besides the records.
inline constexpr int EVENTS_CHANGES = 2;

// "Type - <type>": how the log names a message from the page that it does not act on.
std::string String(const InputMessage& message);

}  // namespace extension::model
