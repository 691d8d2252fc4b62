// Any bytes from the scanner's line into the policy barcode decoder, and a decoded patient into its text form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>

#include "extension/scanner/decoder/decoder.h"
#include "tests/unit/scanner/scanner_printers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto patient = extension::scanner::decoder::Decode(std::span(data, size));
  if (patient) {
    std::ostringstream text;
    PrintTo(*patient, &text);
  }
  return 0;
}
