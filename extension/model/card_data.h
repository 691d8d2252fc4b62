#pragma once

#include <string>

#include "extension/model/policy.h"

namespace extension::model {

// Push-mode message carrying the current record: {"type":"data","data":{...}}.
struct CardData {
  std::string type;  // "type": always "data"
  Policy data;       // "data"
};

}  // namespace extension::model
