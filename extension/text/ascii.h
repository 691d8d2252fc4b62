#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace extension::text {

// Protocol tokens, host names and setting keys are ASCII by definition: these helpers fold and read only
// ASCII letters and digits, leave every other byte (UTF-8 included) as it is and never consult the locale.

bool IsAsciiDigit(char c);

bool IsAsciiLetter(char c);

bool IsAsciiAlphaNumeric(char c);

bool IsHexDigit(char c);

// "A" to "Z" become "a" to "z"; every other byte stays.
char ToLowerAscii(char c);
std::string ToLowerAscii(std::string_view text);

// Equal once ASCII letters are folded to one case.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The value of one to eight hexadecimal digits of either case; nothing when `digits` is empty, longer or holds
// any other byte.
std::optional<std::uint32_t> ParseHex(std::string_view digits);

}  // namespace extension::text
