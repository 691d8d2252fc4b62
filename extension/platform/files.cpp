#include "extension/platform/files.h"

#include <cstring>
#include <string>

namespace extension::platform {

// The char8_t string makes the path read the bytes as UTF-8, not in the platform's narrow
// encoding.
std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Takes the code as an argument because building the text could itself change errno.
api::Error FileCallFailure(std::string_view call, int code) {
  return api::SystemCallError(std::string(call) + ": " + std::strerror(code), code);
}

}  // namespace extension::platform
