#pragma once

#include <array>
#include <string_view>

namespace extension::scanner::utils {

// The 6-bit alphabet of the full-name field: entry k is the UTF-8 text of the character with code k.
// Code 63, the vertical bar, separates the name parts; code 0, the space, fills the field.
extern const std::array<std::string_view, 64> NAME_ALPHABET;

}  // namespace extension::scanner::utils
