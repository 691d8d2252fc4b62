#pragma once

#include <cstdint>
#include <string>

namespace extension::model::config {

// The "log" section: standard error, or a size-rotated log file.
struct LogConfig {
  bool writeToFile = false;     // "write_to_file"
  std::string logFilePath;      // "log_file_path"
  std::int32_t maxSize = 0;     // "max_size", megabytes
  std::int32_t maxBackups = 0;  // "max_backups"
  std::int32_t maxAge = 0;      // "max_age", days

  bool operator==(const LogConfig&) const = default;
};

std::string String(const LogConfig& config);

}  // namespace extension::model::config
