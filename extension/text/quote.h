#pragma once

#include <string>
#include <string_view>

namespace extension::text {

// The text between double quotes, with quotes and backslashes escaped and every character that is not
// printable written as an escape (\n, \x00, \u2028, ...); bytes that are not valid UTF-8 become \xNN.
// Printable non-ASCII letters stay as they are. Log lines show untrusted text this way, so that a reader sees
// every byte that arrived and no control character reaches the terminal.
std::string Quote(std::string_view text);

// The same escapes without the quotes around, and with double quotes left as they are: a plain word stays
// exactly as it was.
std::string Escape(std::string_view text);

// At most `maxBytes` of `text` (cut at a character's start, never inside one), followed by
// "... (N bytes)" when it was longer: what the log keeps of a text of any length from outside.
std::string Shortened(std::string_view text, std::size_t maxBytes);

// The same with the part kept written by `show`, e.g. Quote: the note on the length stays outside it.
std::string Shortened(std::string_view text, std::size_t maxBytes, std::string (*show)(std::string_view));

}  // namespace extension::text
