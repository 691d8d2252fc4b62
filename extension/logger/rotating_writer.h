#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "extension/api/clock.h"
#include "extension/logger/logger.h"

namespace extension::logger {

// Log file that is rotated when it would grow beyond `maxSizeBytes`: the full file is renamed to
// "<name>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (UTC) beside it, and a background task deletes backups beyond
// `maxBackups` or older than `maxAgeDays` (zero or negative: no limit).
class RotatingWriter final : public Sink {
 public:
  // `clock` gives the calendar time (WallNow) for backup names and backup ages; it is read from the writing
  // tasks and the clean-up task, so it must outlive the writer.
  RotatingWriter(std::filesystem::path path, std::int64_t maxSizeBytes, int maxBackups, int maxAgeDays,
                 api::Clock& clock);
  // Serves a clean-up request still waiting, then stops the clean-up task.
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
