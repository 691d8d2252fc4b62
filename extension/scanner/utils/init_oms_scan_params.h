#pragma once

#include <cstdint>
#include <span>

#include "extension/api/error.h"
#include "extension/scanner/model/oms_scan_params.h"

namespace extension::scanner::utils {

// Kind of a barcode message.
enum class PolicyType {
  UNKNOWN = 0,
  OMS10 = 1,  // the first byte of an OMS10 message
  OMS20 = 2,  // the first byte of an OMS20 message
  ENP = 3,
};

// Kind of a message: ENP when exactly 16 bytes long, else OMS10 or OMS20 by the first byte, else UNKNOWN.
PolicyType GetPolicyType(std::span<const std::uint8_t> b);

// Field places of the message's kind: all zero for ENP; for an unknown kind all zero and "Unknown policy type".
api::Result<model::OmsScanParams> InitScanParams(std::span<const std::uint8_t> b);

}  // namespace extension::scanner::utils
