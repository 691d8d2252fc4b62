#pragma once

#include <istream>
#include <string>

#include "extension/api/error.h"

namespace extension::config {

// Deepest nesting of objects and arrays accepted, as in the standard decoder.
inline constexpr std::size_t MAX_JSON_DEPTH = 10000;

// Reads the first JSON value of `input` and nothing after it, except the one byte that tells where a value
// other than an object or array ends.
// Syntax errors read like the standard decoder's (config_reader.h). Gives the value's text, leading white space
// included, with ill-formed UTF-8 bytes and unpaired surrogate escapes inside strings replaced by
// U+FFFD, as the standard decoder does when it decodes them.
api::Result<std::string> ReadJsonValue(std::istream& input);

}  // namespace extension::config
