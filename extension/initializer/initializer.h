#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extension/api/handler.h"

namespace extension::initializer {

// The version every program writes in its banner.
inline constexpr const char* VERSION = "1.0.2";

// The start-up sequence shared by all five programs.
class Initializer {
 public:
  // Reads the configuration named on the command line (`arguments` starts with the program name), points the
  // logger at its destination, logs the banner and the configuration, prepares the handler and serves until
  // the process ends. Any start-up failure ends the process itself (status 2 for the command line, else 1).
  void Init(const std::shared_ptr<api::Handler>& handler, const std::vector<std::string>& arguments);
};

}  // namespace extension::initializer
