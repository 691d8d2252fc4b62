#pragma once

#include <cstdint>
#include <span>

#include "extension/api/error.h"
#include "extension/scanner/model/patient.h"

namespace extension::scanner::decoder {

// Decodes one raw scanner message (an OMS10 or OMS20 byte layout, or a 16-character ENP number) into a
// Patient. Fails with "Unknown policy type" for any other kind, and with a "too short" text for a layout
// message that ends before its last field.
api::Result<model::Patient> Decode(std::span<const std::uint8_t> b);

}  // namespace extension::scanner::decoder
