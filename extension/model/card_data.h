#pragma once

#include <string>

#include "extension/model/policy.h"

namespace extension::model {

// Push-mode message carrying the current record: {"type":"data","data":{...}}.
struct CardData {
  std::string Type;  // "type": always "data"
  Policy Data;       // "data"
};

}  // namespace extension::model
