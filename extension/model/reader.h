#pragma once

#include <string>

namespace extension::model {

// One attached reader or device: a PC/SC reader name, or "scanner".
struct Reader {
  std::string name;   // "name"
  bool card = false;  // "card": a card is present and can be read now (always true for the scanner)

  bool operator==(const Reader&) const = default;
};

}  // namespace extension::model
