#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "extension/api/error.h"

namespace extension::logger {

// Where whole log lines go. Write receives one complete line, date prefix and line feed included.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual api::Status Write(std::string_view line) = 0;
};

// Writes one line through the process-wide logger: local "YYYY/MM/DD HH:MM:SS " prefix, line feed added
// when missing. Lines from different tasks never interleave.
void Print(std::string_view message);

// Redirects the process-wide logger; nullptr goes back to the standard error stream.
void SetWriter(std::shared_ptr<Writer> writer);

// The line as the logger writes it for a message logged at `when`.
std::string FormatLine(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace extension::logger
