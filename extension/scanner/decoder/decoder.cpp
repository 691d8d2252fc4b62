#include "extension/scanner/decoder/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "extension/scanner/model/oms_scan_params.h"
#include "extension/scanner/utils/chars.h"
#include "extension/scanner/utils/init_oms_scan_params.h"

namespace extension::scanner::decoder {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Each whole group of six bits, most significant bit first, is one code of the name alphabet; bits left
// over after the last whole group are ignored.
std::string DecodeSixBitCodes(Bytes bytes) {
  std::string text;
  const std::size_t codeCount = bytes.size() * 8 / 6;
  for (std::size_t code = 0; code < codeCount; ++code) {
    std::size_t value = 0;
    for (std::size_t bit = code * 6; bit < code * 6 + 6; ++bit) {
      value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1U);
    }
    text += utils::NAME_ALPHABET[value];
  }
  return text;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

std::string GetFullName(Bytes field, model::DecodeType t) {
  std::vector<std::uint8_t> bytes(field.begin(), field.end());
  if (t == model::DecodeType::REVERSE) std::reverse(bytes.begin(), bytes.end());
  // Trimming comes first: a bar at either end survives as a space.
  std::string name(TrimSpace(DecodeSixBitCodes(bytes)));
  std::replace(name.begin(), name.end(), '|', ' ');
  return name;
}

std::string GetPolicyNumber(Bytes b) {
  std::uint64_t number = 0;
  for (const std::uint8_t byte : b) number = number * 256 + byte;
  std::string text = std::to_string(number);
  // Numbers are 16 digits; one that lost its leading zero to the integer gets it back.
  if (text.size() == 15) text.insert(0, "0");
  return text;
}

model::GenderType GetGender(std::uint8_t b) {
  const auto gender = static_cast<model::GenderType>(b);
  if (gender == model::GenderType::MALE || gender == model::GenderType::FEMALE) return gender;
  return model::GenderType::UNKNOWN;
}

// Midnight local time of a calendar date.
model::TimePoint LocalMidnight(std::chrono::year_month_day date) {
  std::tm local{};
  local.tm_year = static_cast<int>(date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  local.tm_isdst = -1;
  return model::TimePoint(std::chrono::seconds(std::mktime(&local)));
}

// 1 January 1900 plus b1 * 256 + b2 days, at local midnight.
model::TimePoint GetShiftDate(std::uint8_t b1, std::uint8_t b2) {
  using namespace std::chrono;
  const sys_days start = year{1900} / January / 1;
  return LocalMidnight(year_month_day(start + days(b1 * 256 + b2)));
}

model::TimePoint GetBirthDate(std::uint8_t b1, std::uint8_t b2) { return GetShiftDate(b1, b2); }

model::TimePoint GetPolicyExpireDate(std::uint8_t b1, std::uint8_t b2) {
  using namespace std::chrono;
  // A first byte of 0 marks a policy without expiry; the far date stands for "never".
  if (b1 == 0) return LocalMidnight(year{3000} / January / 1);
  return GetShiftDate(b1, b2);
}

std::string GetEnpNumber(Bytes b) {
  const Bytes number = b.subspan(model::ENP_START, model::ENP_LENGTH);
  return std::string(number.begin(), number.end());
}

model::Patient DecodeEnp(Bytes b) {
  model::Patient patient;
  patient.policyType = "ENP";
  patient.policyNumber = GetEnpNumber(b);
  return patient;
}

model::Patient DecodeLayout(Bytes b, const model::OmsScanParams& p, utils::PolicyType kind) {
  model::Patient patient;
  patient.fullName = GetFullName(b.subspan(model::FULL_NAME_START, p.fullNameLength + 1), p.fullNameDecodeType);
  patient.gender = GetGender(b[p.genderStart]);
  patient.policyType = kind == utils::PolicyType::OMS10 ? "OMS10" : "OMS20";
  patient.policyNumber = GetPolicyNumber(b.subspan(model::POLICY_NUMBER_START, model::POLICY_NUMBER_LENGTH));
  patient.birthDate = GetBirthDate(b[p.birthDateStart], b[p.birthDateStart + 1]);
  patient.policyExpireDate = GetPolicyExpireDate(b[p.policyExpireDateStart], b[p.policyExpireDateStart + 1]);
  return patient;
}

}  // namespace

api::Result<model::Patient> Decode(Bytes b) {
  const auto params = utils::InitScanParams(b);
  if (!params) return std::unexpected(params.error());
  const utils::PolicyType kind = utils::GetPolicyType(b);
  if (kind == utils::PolicyType::ENP) return DecodeEnp(b);
  // The expiry date is the last field read, so it bounds the message length the layout needs.
  const auto needed = static_cast<std::size_t>(params->policyExpireDateStart + 2);
  if (b.size() < needed) {
    return api::Fail(fmt::format("Policy barcode too short: {} needs {} bytes, got {}",
                                 kind == utils::PolicyType::OMS10 ? "OMS10" : "OMS20", needed, b.size()));
  }
  return DecodeLayout(b, *params, kind);
}

}  // namespace extension::scanner::decoder
