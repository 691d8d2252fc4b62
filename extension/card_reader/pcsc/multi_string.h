#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace extension::card_reader::pcsc {

// The names of a PC/SC multi-string, narrow or wide: each name ended by a NUL, the list by one more. A list
// cut short counts up to its end.
template <class Char>
std::vector<std::basic_string_view<Char>> SplitMultiString(std::basic_string_view<Char> list) {
  std::vector<std::basic_string_view<Char>> names;
  while (!list.empty() && list.front() != Char{}) {
    const std::size_t end = std::min(list.find(Char{}), list.size());
    names.push_back(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return names;
}

}  // namespace extension::card_reader::pcsc
