#pragma once

#include <string>
#include <vector>

namespace extension::model {

// One attached reader or device: a PC/SC reader name, or "scanner".
struct Reader {
  std::string Name;   // "name"
  bool Card = false;  // "card": a card is present and can be read now (always true for the scanner)

  bool operator==(const Reader&) const = default;
};

// "Name - %s, Card - %s"
std::string String(const Reader& reader);

// A reader list as "[{Name:a Card:true} {Name:b Card:false}]".
std::string String(const std::vector<Reader>& readers);

}  // namespace extension::model
