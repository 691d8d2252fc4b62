/*
 * Turns an error number into text through strerror; the second form lowers just the first letter,
 * if there is one.
 */
#include "extension/text/system_error.h"

#include <cstring>

#include "extension/text/ascii.h"

namespace extension::text {

std::string SystemErrorMessage(int error) { return std::strerror(error); }

std::string SystemErrorText(int error) {
  std::string text = SystemErrorMessage(error);
  if (!text.empty()) text[0] = ToLowerAscii(text[0]);
  return text;
}

}  // namespace extension::text
