// Any configuration file through the reader: decoding, the defaults and the text form logged at start.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "extension/config/config_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream file(std::string(reinterpret_cast<const char*>(data), size));
  auto config = extension::config::DecodeConfig(file);
  if (!config) return 0;
  extension::config::RedefineConfig(*config);
  (void)extension::model::config::String(*config);
  return 0;
}
