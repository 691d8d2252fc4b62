#pragma once

#include <string>

namespace extension::model {

// Push-mode message from the page; only the type "readers" means something.
struct InputMessage {
  std::string Type;  // "type"
};

// "Type - <type>": how the log names a message from the page that it does not act on.
std::string String(const InputMessage& message);

}  // namespace extension::model
