#pragma once

#include <chrono>
#include <ctime>

namespace extension::text {

// The UTC calendar date and time of day of `time` to the second (what is below it dropped), with the weekday
// and the day of the year: the fields {fmt}'s chrono layouts read, e.g. fmt::format("{:%F %T}", ...). Worked
// out by <chrono> alone: any time point has one, where gmtime may fail.
std::tm UtcCalendar(std::chrono::system_clock::time_point time);

// The time point of UTC calendar fields (tm_year counted from 1900, tm_mon from 0), e.g. as OpenSSL reads a
// certificate's dates. Weekday, day of the year and daylight saving are ignored.
std::chrono::system_clock::time_point UtcTimeOf(const std::tm& fields);

}  // namespace extension::text
