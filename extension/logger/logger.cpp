#include "extension/logger/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace extension::logger {
namespace {

// Writes straight to file descriptor 2, so that a line is one write and nothing sits in a buffer at exit.
class StandardErrorWriter final : public Writer {
 public:
  api::Status Write(std::string_view line) override {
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
};

// Guards `destination`, `lastFailure` and serialises whole lines.
std::mutex mutex;
std::shared_ptr<Writer> destination = std::make_shared<StandardErrorWriter>();
std::string lastFailure;  // why the destination last refused a line; empty while it takes them

// A log file that cannot be written (full disk, directory made read-only) says so on standard error, once
// per distinct failure, so that the operator sees why the file stopped growing.
void ReportFailure(const std::string& text, std::string_view line) {
  if (text == lastFailure) return;
  lastFailure = text;
  StandardErrorWriter fallback;
  (void)fallback.Write(FormatLine(std::chrono::system_clock::now(), "Log write error: " + text));
  (void)fallback.Write(line);
}

void WriteLine(std::string_view message) {
  const std::string line = FormatLine(std::chrono::system_clock::now(), message);
  std::lock_guard lock(mutex);
  // A writer that refuses a line loses that line; logging never stops the program.
  const auto written = destination->Write(line);
  if (written) {
    lastFailure.clear();
  } else {
    ReportFailure(written.error().text, line);
  }
}

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Print(std::string_view message) { WriteLine(message); }

void SetWriter(std::shared_ptr<Writer> writer) {
  std::lock_guard lock(mutex);
  destination = writer ? std::move(writer) : std::make_shared<StandardErrorWriter>();
  lastFailure.clear();
}

}  // namespace extension::logger
