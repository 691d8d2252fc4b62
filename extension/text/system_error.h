#pragma once

#include <string>

namespace extension::text {

// An operating-system error in the lower-case wording of the start-up messages: "no such file or directory".
std::string SystemErrorText(int error);

}  // namespace extension::text
