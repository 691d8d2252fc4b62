#pragma once

#include <string>

namespace extension::text {

// An operating-system error in the C library's own wording, "No such file or directory", as the log and the
// serial port's errors give it.
std::string SystemErrorMessage(int error);

// The same in the lower-case wording of the start-up messages: "no such file or directory".
std::string SystemErrorText(int error);

}  // namespace extension::text
