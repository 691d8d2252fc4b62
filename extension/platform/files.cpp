/*
 * Builds paths from UTF-8; the char8_t string keeps the library from assuming the platform's
 * narrow encoding.
 */
#include "extension/platform/files.h"

#include <string>

namespace extension::platform {

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace extension::platform
