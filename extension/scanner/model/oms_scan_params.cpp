/*
 * Renders one barcode layout as text, a labelled value on each line; the last line ends with a
 * newline too.
 */
#include "extension/scanner/model/oms_scan_params.h"

#include <fmt/format.h>

namespace extension::scanner::model {

std::string String(const OMSScanParams& p) {
  return fmt::format(
      "Full name decode type - {}\nFull name length - {}\nGender start - {}\nBirth date start - {}\n"
      "Policy expire date start - {}\n",
      p.FullNameDecodeType, p.FullNameLength, p.GenderStart, p.BirthDateStart, p.PolicyExpireDateStart);
}

}  // namespace extension::scanner::model
