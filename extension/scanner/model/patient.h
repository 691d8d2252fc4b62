#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace extension::scanner::model {

// Coded gender of a policy barcode.
using GenderType = int;
inline constexpr GenderType UNKNOWN = 0;
inline constexpr GenderType MALE = 1;
inline constexpr GenderType FEMALE = 2;

// Byte order of the full-name field.
using DecodeType = int;
inline constexpr DecodeType DECODE_TYPE_STANDARD = 1;
inline constexpr DecodeType DECODE_TYPE_REVERSE = 2;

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
  std::string FullName;                       // surname, name and patronymic separated by single spaces
  GenderType Gender = UNKNOWN;                // UNKNOWN, MALE or FEMALE
  std::string PolicyType;                     // "OMS10", "OMS20" or "ENP"
  std::string PolicyNumber;                   // decimal digits (the raw 16 characters for ENP)
  std::optional<TimePoint> BirthDate;         // local midnight; unset for ENP
  std::optional<TimePoint> PolicyExpireDate;  // local midnight; unset for ENP

  bool operator==(const Patient&) const = default;
};

// "Full name - %s, Gender - %d, Policy type - %s, Policy number - %s, Birth date - %s, Policy expire date - %s"
std::string String(const Patient& patient);

// A point in time as "2006-01-02 15:04:05 +0300 MSK" in local time; unset as the zero time
// "0001-01-01 00:00:00 +0000 UTC".
std::string TimeText(const std::optional<TimePoint>& when);

}  // namespace extension::scanner::model
