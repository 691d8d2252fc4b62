#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/api/error.h"
#include "extension/scanner/model/patient.h"
#include "extension/scanner/utils/init_oms_scan_params.h"

namespace barcode_encoder {

namespace api = extension::api;
namespace utils = extension::scanner::utils;

// Readable content of a policy barcode, as the simulator and the tests write it.
struct Fields {
  utils::PolicyType kind = utils::PolicyType::OMS20;  // OMS10, OMS20 or ENP
  std::string surname;                                // letters of the alphabet; lower case is raised
  std::string name;
  std::string patronymic;
  std::uint8_t gender = 0;  // the raw byte: 1 male, 2 female, any other unknown
  std::chrono::year_month_day birthDate{std::chrono::year{1900}, std::chrono::January, std::chrono::day{1}};
  std::optional<std::chrono::year_month_day> expiryDate;  // unset: a policy without expiry
  std::string number;                                     // decimal digits; for ENP exactly 16 characters
};

// The message a scanner sends for these fields, or a text saying which field cannot be encoded.
api::Result<std::vector<std::uint8_t>> Encode(const Fields& fields);

// The full-name field: `text` (name parts separated by "|") as 6-bit codes packed most significant bit first,
// padded with spaces to `codeCount` codes. Bytes in stored order; OMS10 keeps them reversed.
api::Result<std::vector<std::uint8_t>> EncodeFullName(std::string_view text, std::size_t codeCount);

// The two day-count bytes of a date (days since 1 January 1900), most significant first.
api::Result<std::vector<std::uint8_t>> EncodeDayCount(std::chrono::year_month_day date);

// A date written dd.mm.yyyy.
api::Result<std::chrono::year_month_day> ParseDate(std::string_view text);

}  // namespace barcode_encoder
