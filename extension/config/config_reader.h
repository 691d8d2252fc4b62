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

// Reads the configuration file at `path` and fills in the defaults.
api::Result<model::config::Config> GetConfig(const std::string& path);

// Decodes the first JSON value of `input` into a configuration that starts all zero; no defaults.
api::Result<model::config::Config> DecodeConfig(std::istream& input);

// Fills in the default of every field that is zero or empty (negative log numbers stay as they are).
void redefineConfig(model::config::Config& config);

}  // namespace extension::config
