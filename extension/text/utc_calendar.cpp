/*
 * Converts between time points and broken-down UTC fields with <chrono> arithmetic, so the
 * process's time zone plays no part.
 */
#include "extension/text/utc_calendar.h"

namespace extension::text {

std::tm UtcCalendar(std::chrono::system_clock::time_point time) {
  // Floor rounds towards the past, also before 1970, so the time of day is never negative: half a
  // second before the epoch gives 23:59:59 on 31 December 1969.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(seconds - day);
  std::tm fields{};
  fields.tm_year = static_cast<int>(date.year()) - 1900;
  fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  fields.tm_hour = static_cast<int>(clock.hours().count());
  fields.tm_min = static_cast<int>(clock.minutes().count());
  fields.tm_sec = static_cast<int>(clock.seconds().count());
  fields.tm_wday = static_cast<int>(std::chrono::weekday(day).c_encoding());
  // Counted from 0, as std::tm wants it: 1 February gives 31.
  fields.tm_yday = static_cast<int>((day - std::chrono::sys_days(date.year() / std::chrono::January / 1)).count());
  return fields;
}

std::chrono::system_clock::time_point UtcTimeOf(const std::tm& fields) {
  // The fields are not checked. A day past the month's end runs on into the next month: 30
  // February 2023 becomes 2 March.
  const std::chrono::year_month_day day{std::chrono::year(fields.tm_year + 1900),
                                        std::chrono::month(static_cast<unsigned>(fields.tm_mon + 1)),
                                        std::chrono::day(static_cast<unsigned>(fields.tm_mday))};
  return std::chrono::sys_days(day) + std::chrono::hours(fields.tm_hour) + std::chrono::minutes(fields.tm_min) +
         std::chrono::seconds(fields.tm_sec);
}

}  // namespace extension::text
