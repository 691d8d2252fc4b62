#include "extension/text/system_error.h"

#include <cstring>

namespace extension::text {

std::string SystemErrorMessage(int error) { return std::strerror(error); }

std::string SystemErrorText(int error) {
  std::string text = SystemErrorMessage(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace extension::text
