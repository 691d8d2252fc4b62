#pragma once

#include <string>

#include "extension/model/config/device_config.h"
#include "extension/model/config/log_config.h"
#include "extension/model/config/server_config.h"

namespace extension::model::config {

// The whole configuration file.
struct Config {
  ServerConfig server;  // "server"
  DeviceConfig device;  // "device"
  LogConfig log;        // "log"

  bool operator==(const Config&) const = default;
};

// Three lines, each section on its own, starting with a line feed and ending without one.
std::string String(const Config& config);

}  // namespace extension::model::config
