#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "extension/api/clock.h"
#include "extension/api/error.h"

namespace extension::logger {

// Where whole log lines go. Write receives one complete line, date prefix and line feed included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual api::Status Write(std::string_view line) = 0;
};

// Writes straight to file descriptor 2, so that a line is one write and nothing sits in a buffer at exit.
class StandardErrorSink final : public Sink {
 public:
  api::Status Write(std::string_view line) override;
};

// The agent's logger, made at start-up and handed to everything that logs. Lines from different tasks never
// interleave: one lock around the sink.
class Logger {
 public:
  // Writes to `sink` (standard error when none), dated by `clock`'s calendar time.
  explicit Logger(std::unique_ptr<Sink> sink = nullptr,
                  std::shared_ptr<api::Clock> clock = std::make_shared<api::SteadyClock>());
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line: local "YYYY/MM/DD HH:MM:SS " prefix, line feed added when missing.
  void Print(std::string_view message);
  // Sends later lines to `sink`; nullptr goes back to standard error. The old sink is destroyed here.
  void SetSink(std::unique_ptr<Sink> sink);

 private:
  void ReportFailure(const std::string& text, std::string_view line);

  const std::shared_ptr<api::Clock> clock_;
  std::mutex mutex_;  // guards sink_ and lastFailure_, and serialises whole lines
  std::unique_ptr<Sink> sink_;
  std::string lastFailure_;  // why the sink last refused a line; empty while it takes them
};

// The line as the logger writes it for a message logged at `when`.
std::string FormatLine(api::Clock::WallTime when, std::string_view message);

}  // namespace extension::logger
