#pragma once

#include <string>
#include <string_view>

namespace extension::text {

// An operating-system error in the C library's own wording, "No such file or directory", as the log and the
// serial port's errors give it.
std::string SystemErrorMessage(int error);

// The same in the lower-case wording of the start-up messages: "no such file or directory".
std::string SystemErrorText(int error);

// Windows only. The system's text for a Win32 error code, without the line break and full stop it ends in;
// empty when the system has none.
std::string SystemMessage(unsigned long code);

// Windows only. The system's text for a Win32 or smart-card result code as the sentence it is, full stop
// kept (the way pcsc-lite words its messages on the other platforms); UNKNOWN_SYSTEM_ERROR when the system
// has none.
std::string SystemSentence(unsigned long code);
inline constexpr std::string_view UNKNOWN_SYSTEM_ERROR = "Unknown error.";

}  // namespace extension::text
