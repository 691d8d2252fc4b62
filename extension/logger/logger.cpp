#include "extension/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace extension::logger {
namespace {

std::unique_ptr<Sink> OrStandardError(std::unique_ptr<Sink> sink) {
  return sink ? std::move(sink) : std::make_unique<StandardErrorSink>();
}

}  // namespace

api::Status StandardErrorSink::Write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return api::Fail("standard error write failed");
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::string Sink::Format(api::Clock::WallTime when, std::string_view message) const {
  return FormatLine(when, message);
}

Logger::Logger(std::unique_ptr<Sink> sink, api::Clock& clock)
    : clock_(clock), sink_(OrStandardError(std::move(sink))) {}

void Logger::Print(std::string_view message) {
  const auto when = clock_.WallNow();
  std::lock_guard lock(mutex_);
  WriteLine(sink_->Format(when, message));
}

void Logger::Error(std::string_view message) {
  const auto when = clock_.WallNow();
  std::lock_guard lock(mutex_);
  if (errorSink_) {
    (void)errorSink_->Write(errorSink_->Format(when, message));
  } else {
    WriteLine(sink_->Format(when, message));
  }
}

void Logger::SetErrorSink(std::unique_ptr<Sink> sink) {
  std::lock_guard lock(mutex_);
  errorSink_ = std::move(sink);
}

void Logger::WriteLine(std::string_view line) {
  // A sink that refuses a line loses that line; logging never stops the program.
  const auto written = sink_->Write(line);
  if (written) {
    lastFailure_.clear();
  } else {
    ReportFailure(written.error().text, line);
  }
}

void Logger::SetSink(std::unique_ptr<Sink> sink) {
  std::lock_guard lock(mutex_);
  sink_ = OrStandardError(std::move(sink));
  lastFailure_.clear();
}

// A log file that cannot be written (full disk, directory made read-only) says so on standard error, once
// per distinct failure, so that the operator sees why the file stopped growing.
void Logger::ReportFailure(const std::string& text, std::string_view line) {
  if (text == lastFailure_) return;
  lastFailure_ = text;
  StandardErrorSink fallback;
  (void)fallback.Write(FormatLine(clock_.WallNow(), "Log write error: " + text));
  (void)fallback.Write(line);
}

std::string FormatLine(api::Clock::WallTime when, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace extension::logger
