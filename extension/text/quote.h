#pragma once

#include <string>
#include <string_view>

namespace extension::text {

// The text between double quotes, with quotes and backslashes escaped and every character that is not
// printable written as an escape (\n, \x00, \u2028, ...); bytes that are not valid UTF-8 become \xNN.
// Printable non-ASCII letters stay as they are. This is the "%q" form of the log lines.
std::string Quote(std::string_view text);

}  // namespace extension::text
