#pragma once

#include "extension/scanner/model/patient.h"

namespace extension::scanner::model {

// Where the variable fields of one barcode layout lie; all zero for ENP.
struct OmsScanParams {
  DecodeType fullNameDecodeType = DecodeType::NONE;  // STANDARD or REVERSE; NONE for ENP
  int fullNameLength = 0;                            // one less than the byte count of the full-name field
  int genderStart = 0;                               // offset of the gender byte
  int birthDateStart = 0;                            // offset of the two birth-date bytes
  int policyExpireDateStart = 0;                     // offset of the two expiry-date bytes

  bool operator==(const OmsScanParams&) const = default;
};

}  // namespace extension::scanner::model
