#pragma once

#include <string>
#include <string_view>

namespace extension::text {

// The text between double quotes, with quotes and backslashes escaped and every character that is not
// printable written as an escape (\n, \x00, \u2028, ...); bytes that are not valid UTF-8 become \xNN.
// Printable non-ASCII letters stay as they are. Log lines show untrusted text this way, so that a reader sees
// every byte that arrived and no control character reaches the terminal.
std::string Quote(std::string_view text);

}  // namespace extension::text
