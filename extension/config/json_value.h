#pragma once

#include <istream>
#include <string>

#include "extension/api/error.h"

namespace extension::config {

// Deepest nesting of objects and arrays accepted; a deeper file fails as a syntax error ("exceeded max depth"),
// so a hostile file cannot grow the stack of open containers without end.
inline constexpr std::size_t MAX_JSON_DEPTH = 10000;

// Reads the first JSON value of `input` and nothing after it, except the one byte that tells where a value
// other than an object or array ends.
// Syntax errors are worded as config_reader.h lists them. Gives the value's text, leading white space included,
// with ill-formed UTF-8 bytes and unpaired surrogate escapes inside strings replaced by U+FFFD, so that such a
// file still reads.
api::Result<std::string> ReadJsonValue(std::istream& input);

}  // namespace extension::config
