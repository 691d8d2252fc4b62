#pragma once

#include <cstdint>
#include <string>

namespace extension::model::config {

// The "log" section: standard error, or a size-rotated log file.
struct LogConfig {
  bool WriteToFile = false;     // "write_to_file"
  std::string LogFilePath;      // "log_file_path"
  std::int32_t MaxSize = 0;     // "max_size", megabytes
  std::int32_t MaxBackups = 0;  // "max_backups"
  std::int32_t MaxAge = 0;      // "max_age", days

  bool operator==(const LogConfig&) const = default;
};

std::string String(const LogConfig& config);

}  // namespace extension::model::config
