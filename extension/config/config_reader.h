#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "extension/api/error.h"
#include "extension/model/config/config.h"

namespace extension::config {

inline constexpr std::int32_t DEFAULT_PORT = 5000;
inline constexpr std::int32_t DEFAULT_LOG_MAX_SIZE = 5;
inline constexpr std::int32_t DEFAULT_LOG_MAX_BACKUPS = 3;
inline constexpr std::int32_t DEFAULT_LOG_MAX_AGE = 14;

// Reads the command line (`arguments` starts with the program name) and the configuration file it names
// (option confFilePath, "conf.json" by default), and fills in the defaults. A bad command line or a request
// for help writes the parser's message and usage to standard error and ends the process with status 2.
api::Result<model::config::Config> GetConfig(const std::vector<std::string>& arguments);

// Decodes the first JSON value of `input` into a configuration that starts all zero; no defaults.
api::Result<model::config::Config> DecodeConfig(std::istream& input);

// Fills in the default of every field that is zero or empty (negative log numbers stay as they are).
void redefineConfig(model::config::Config& config);

}  // namespace extension::config
