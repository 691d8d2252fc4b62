#pragma once

#include <string>
#include <vector>

#include "extension/model/reader.h"

namespace extension::model {

// Push-mode message with the reader list, sent once per page: {"type":"readers","data":[...]}.
struct CardReaders {
  std::string type;          // "type": always "readers"
  std::vector<Reader> data;  // "data"
};

}  // namespace extension::model
