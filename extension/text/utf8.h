#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace extension::text {

// Decodes the UTF-8 sequence at the start of `bytes` (which must not be empty). Gives the code point and the
// sequence length, or length 0 when the bytes are not valid UTF-8 (overlong forms and surrogates included).
std::pair<char32_t, std::size_t> DecodeCodePoint(std::string_view bytes);

// Appends the UTF-8 encoding of `codePoint`.
void AppendCodePoint(std::string& out, char32_t codePoint);

}  // namespace extension::text
