#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace extension::scanner::model {

// Coded gender of a policy barcode; the numbers are the barcode's byte and what pages receive as "gender".
enum class GenderType : std::uint8_t {
  UNKNOWN = 0,
  MALE = 1,
  FEMALE = 2,
};

// Byte order of the full-name field; NONE for ENP, which has no such field.
enum class DecodeType {
  NONE = 0,
  STANDARD = 1,
  REVERSE = 2,
};

// Places of the fixed fields in a barcode message.
inline constexpr int ENP_START = 0;
inline constexpr int ENP_LENGTH = 16;
inline constexpr int POLICY_NUMBER_START = 2;
inline constexpr int POLICY_NUMBER_LENGTH = 7;
inline constexpr int FULL_NAME_START = 9;

// A point in time at whole seconds. Seconds rather than the clock's nanoseconds, because the
// "no expiry" date lies in the year 3000, beyond what a nanosecond count can hold.
using TimePoint = std::chrono::sys_seconds;

// The content of one decoded policy barcode.
struct Patient {
  std::string fullName;                       // surname, name and patronymic separated by single spaces
  GenderType gender = GenderType::UNKNOWN;    // UNKNOWN, MALE or FEMALE
  std::string policyType;                     // "OMS10", "OMS20" or "ENP"
  std::string policyNumber;                   // decimal digits (the raw 16 characters for ENP)
  std::optional<TimePoint> birthDate;         // local midnight; unset for ENP
  std::optional<TimePoint> policyExpireDate;  // local midnight; unset for ENP

  bool operator==(const Patient&) const = default;
};

}  // namespace extension::scanner::model
