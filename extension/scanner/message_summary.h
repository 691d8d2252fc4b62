#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace extension::scanner {

// What a technician needs to know of a message the scanner sent, without its content: the bytes of a short
// message are most of a policy number, and a patient's data never goes to the log. Gives its length and
// whether it is digits, printable text or binary, with the line end it finishes in, if any, named: "12 bytes,
// digits", "9 bytes, printable text then CR LF", "6 bytes, binary", "1 byte, CR alone".
std::string SummarizeMessage(std::span<const std::uint8_t> bytes);

}  // namespace extension::scanner
