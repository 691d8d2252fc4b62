#pragma once

#include <string>

#include "extension/scanner/model/patient.h"

namespace extension::scanner::model {

// Where the variable fields of one barcode layout lie; all zero for ENP.
struct OMSScanParams {
  DecodeType FullNameDecodeType = 0;  // DECODE_TYPE_STANDARD or DECODE_TYPE_REVERSE
  int FullNameLength = 0;             // one less than the byte count of the full-name field
  int GenderStart = 0;                // offset of the gender byte
  int BirthDateStart = 0;             // offset of the two birth-date bytes
  int PolicyExpireDateStart = 0;      // offset of the two expiry-date bytes

  bool operator==(const OMSScanParams&) const = default;
};

// Five "Label - %d" lines, each ending in a line feed.
std::string String(const OMSScanParams& params);

}  // namespace extension::scanner::model
