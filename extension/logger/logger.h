#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "extension/api/clock.h"
#include "extension/api/error.h"

namespace extension::logger {

// Where whole log lines go, each sink with its own line format. Write receives one complete line as Format
// made it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual api::Status Write(std::string_view line) = 0;
  // The line this sink writes for `message` logged at `when`: dated with a line feed (FormatLine) unless the
  // sink's destination dates its entries itself, as a service manager's log does.
  virtual std::string Format(api::Clock::WallTime when, std::string_view message) const;
};

// Writes straight to file descriptor 2, so that a line is one write and nothing sits in a buffer at exit.
class StandardErrorSink final : public Sink {
 public:
  api::Status Write(std::string_view line) override;
};

// The agent's logger, made at start-up and handed to everything that logs. Lines from different tasks never
// interleave: one lock around the sinks.
class Logger {
 public:
  // Writes to `sink` (standard error when none), dated by `clock`'s calendar time. The clock is borrowed:
  // it must outlive the logger.
  Logger(std::unique_ptr<Sink> sink, api::Clock& clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line: local "YYYY/MM/DD HH:MM:SS " prefix, line feed added when missing.
  void Print(std::string_view message);
  // Sends later lines to `sink`; nullptr goes back to standard error. The old sink is destroyed here.
  void SetSink(std::unique_ptr<Sink> sink);

  // Logs a failure of the service framework itself (it lost the service manager): to the error sink when
  // there is one, else as Print does. A line the error sink refuses is lost: the service manager's log is
  // where such a failure is looked for, and nothing else would show it there.
  void Error(std::string_view message);
  // Sends later Error lines to `sink`, the service manager's own log; nullptr sends them with the others.
  void SetErrorSink(std::unique_ptr<Sink> sink);

 private:
  // Under mutex_: hands `line`, as sink_ formatted it, to sink_.
  void WriteLine(std::string_view line);
  void ReportFailure(const std::string& text, std::string_view line);

  api::Clock& clock_;
  std::mutex mutex_;  // guards sink_, errorSink_ and lastFailure_, and serialises whole lines
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<Sink> errorSink_;  // none: Error lines go to sink_
  std::string lastFailure_;          // why the sink last refused a line; empty while it takes them
};

// The line as the logger writes it for a message logged at `when`.
std::string FormatLine(api::Clock::WallTime when, std::string_view message);

}  // namespace extension::logger
