/*
 * Formats readers as text, singly or as a bracketed list, where an empty list gives "[]".
 */
#include "extension/model/reader.h"

#include <fmt/format.h>

namespace extension::model {

std::string String(const Reader& reader) { return fmt::format("Name - {}, Card - {}", reader.Name, reader.Card); }

std::string String(const std::vector<Reader>& readers) {
  std::string text = "[";
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (i > 0) text += ' ';
    // Doubled braces print as single ones: an item reads {Name:scanner Card:true}.
    text += fmt::format("{{Name:{} Card:{}}}", readers[i].Name, readers[i].Card);
  }
  return text + "]";
}

}  // namespace extension::model
