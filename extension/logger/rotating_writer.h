#pragma once

#include <cstdint>
#include <filesystem>

#include "extension/logger/logger.h"

namespace extension::logger {

// Log file that is rotated when it would grow beyond `maxSizeBytes`: the full file is renamed to
// "<name>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (UTC) beside it, and a background task deletes backups beyond
// `maxBackups` or older than `maxAgeDays` (zero or negative: no limit).
class RotatingWriter final : public Writer {
 public:
  RotatingWriter(std::filesystem::path path, std::int64_t maxSizeBytes, int maxBackups, int maxAgeDays);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends one line, rotating first when needed; a line longer than the maximum size is refused.
  api::Status Write(std::string_view line) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace extension::logger
