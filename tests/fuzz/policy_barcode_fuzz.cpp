// Any bytes from the scanner's line into the policy barcode decoder, and a decoded patient into its text form.
#include <cstddef>
#include <cstdint>
#include <span>

#include "extension/scanner/decoder/decoder.h"
#include "extension/scanner/model/patient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto patient = extension::scanner::decoder::Decode(std::span(data, size));
  if (patient) (void)extension::scanner::model::String(*patient);
  return 0;
}
