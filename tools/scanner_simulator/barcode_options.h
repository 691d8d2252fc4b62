#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "extension/api/error.h"
#include "tools/barcode_encoder/encoder.h"

namespace scanner_simulator {

// The fields a barcode gets when no option says otherwise: a man born 16.05.1980 with an OMS20 policy.
barcode_encoder::Fields DefaultFields();

// Applies field options ("--kind OMS10", "--surname ПЕТРОВ", ...) to `fields`. Arguments that are not
// field options are left in `rest`, in order.
extension::api::Status ApplyFieldOptions(const std::vector<std::string>& arguments, barcode_encoder::Fields& fields,
                                         std::vector<std::string>& rest);

// The usage text of the field options.
std::string_view FieldOptionsUsage();

}  // namespace scanner_simulator
