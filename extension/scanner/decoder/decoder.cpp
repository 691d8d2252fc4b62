#include "extension/scanner/decoder/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "extension/math/math.h"
#include "extension/scanner/model/oms_scan_params.h"
#include "extension/scanner/utils/chars.h"
#include "extension/scanner/utils/init_oms_scan_params.h"

namespace extension::scanner::decoder {
namespace {

using Bytes = std::span<const std::uint8_t>;

void reverse(std::span<std::uint8_t> b) { std::reverse(b.begin(), b.end()); }

// Every byte as eight '0'/'1' characters, most significant bit first.
std::string convertBytesToOctalNumberSystem(Bytes b) {
  std::string bits;
  bits.reserve(b.size() * 8);
  for (const std::uint8_t byte : b) {
    for (int bit = 7; bit >= 0; --bit) bits += ((byte >> bit) & 1) != 0 ? '1' : '0';
  }
  return bits;
}

// Each whole group of six bits, first bit most significant, is one code of the alphabet.
std::string decodeFullNameFromOctalNumber(std::string_view bits) {
  std::string text;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') sum += math::Pow(2, 5 - static_cast<std::int64_t>(i % 6));
    if (i % 6 == 5) {
      text += utils::Chars[static_cast<std::size_t>(sum)];
      sum = 0;
    }
  }
  return text;
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

std::string getFullName(Bytes field, model::DecodeType t) {
  std::vector<std::uint8_t> bytes(field.begin(), field.end());
  if (t == model::DECODE_TYPE_REVERSE) reverse(bytes);
  // Trimming comes first: a bar at either end survives as a space.
  std::string name(trimSpace(decodeFullNameFromOctalNumber(convertBytesToOctalNumberSystem(bytes))));
  std::replace(name.begin(), name.end(), '|', ' ');
  return name;
}

std::string getPolicyNumber(Bytes b) {
  std::uint64_t number = 0;
  for (const std::uint8_t byte : b) number = number * 256 + byte;
  std::string text = std::to_string(number);
  // Numbers are 16 digits; one that lost its leading zero to the integer gets it back.
  if (text.size() == 15) text.insert(0, "0");
  return text;
}

model::GenderType getGender(std::uint8_t b) {
  if (b == model::MALE) return model::MALE;
  if (b == model::FEMALE) return model::FEMALE;
  return model::UNKNOWN;
}

// Midnight local time of a calendar date.
model::TimePoint localMidnight(std::chrono::year_month_day date) {
  std::tm local{};
  local.tm_year = static_cast<int>(date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  local.tm_isdst = -1;
  return model::TimePoint(std::chrono::seconds(std::mktime(&local)));
}

// 1 January 1900 plus b1 * 256 + b2 days, at local midnight.
model::TimePoint getShiftDate(std::uint8_t b1, std::uint8_t b2) {
  using namespace std::chrono;
  const sys_days start = year{1900} / January / 1;
  return localMidnight(year_month_day(start + days(b1 * 256 + b2)));
}

model::TimePoint getBirthDate(std::uint8_t b1, std::uint8_t b2) { return getShiftDate(b1, b2); }

model::TimePoint getPolicyExpireDate(std::uint8_t b1, std::uint8_t b2) {
  using namespace std::chrono;
  // A first byte of 0 marks a policy without expiry; the far date stands for "never".
  if (b1 == 0) return localMidnight(year{3000} / January / 1);
  return getShiftDate(b1, b2);
}

std::string getENPNumber(Bytes b) {
  const Bytes number = b.subspan(model::ENP_START, model::ENP_LENGTH);
  return std::string(number.begin(), number.end());
}

model::Patient decodeENP(Bytes b) {
  model::Patient patient;
  patient.PolicyType = "ENP";
  patient.PolicyNumber = getENPNumber(b);
  return patient;
}

model::Patient decode(Bytes b, const model::OMSScanParams& p, utils::PolicyType kind) {
  model::Patient patient;
  patient.FullName = getFullName(b.subspan(model::FULL_NAME_START, p.FullNameLength + 1), p.FullNameDecodeType);
  patient.Gender = getGender(b[p.GenderStart]);
  patient.PolicyType = kind == utils::OMS10 ? "OMS10" : "OMS20";
  patient.PolicyNumber = getPolicyNumber(b.subspan(model::POLICY_NUMBER_START, model::POLICY_NUMBER_LENGTH));
  patient.BirthDate = getBirthDate(b[p.BirthDateStart], b[p.BirthDateStart + 1]);
  patient.PolicyExpireDate = getPolicyExpireDate(b[p.PolicyExpireDateStart], b[p.PolicyExpireDateStart + 1]);
  return patient;
}

}  // namespace

api::Result<model::Patient> Decode(Bytes b) {
  const auto params = utils::InitScanParams(b);
  if (!params) return std::unexpected(params.error());
  const utils::PolicyType kind = utils::GetPolicyType(b);
  if (kind == utils::ENP) return decodeENP(b);
  // The expiry date is the last field read, so it bounds the message length the layout needs.
  const auto needed = static_cast<std::size_t>(params->PolicyExpireDateStart + 2);
  if (b.size() < needed) {
    return api::Fail(fmt::format("Policy barcode too short: {} needs {} bytes, got {}",
                                 kind == utils::OMS10 ? "OMS10" : "OMS20", needed, b.size()));
  }
  return decode(b, *params, kind);
}

}  // namespace extension::scanner::decoder
