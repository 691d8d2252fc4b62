#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/api/clock.h"
#include "extension/logger/logger.h"

namespace extension::testing_log {

// The real clock a CapturedLog dates its lines by when the test gives none; a base, so that it is made before
// the logger that borrows it.
struct OwnSteadyClock {
  api::SteadyClock steadyClock;
};

// The agent's logger over a sink that keeps every line for the test to read; handed to the code under test
// wherever it takes a logger. It can be made to refuse lines, as a full disk would.
class CapturedLog final : private OwnSteadyClock, public logger::Logger {
 public:
  // Dated by the real clock, its own.
  CapturedLog() : CapturedLog(std::make_shared<Kept>(), steadyClock) {}
  // Dated by `clock`, which must outlive the log.
  explicit CapturedLog(api::Clock& clock) : CapturedLog(std::make_shared<Kept>(), clock) {}

  // The messages taken so far, without their date prefix and line feed.
  std::vector<std::string> Lines() const {
    std::vector<std::string> messages;
    for (const std::string& line : Written()) {
      // Every line starts with the local date and time, as "2024/05/17 09:30:00 ".
      constexpr std::size_t DATE_PREFIX_LENGTH = std::string_view("yyyy/mm/dd hh:mm:ss ").size();
      std::string_view message = std::string_view(line).substr(std::min(DATE_PREFIX_LENGTH, line.size()));
      if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
      messages.emplace_back(message);
    }
    return messages;
  }
  // The lines taken so far as the sink got them, date prefix and line feed included.
  std::vector<std::string> Written() const {
    std::lock_guard lock(kept_->mutex);
    return kept_->lines;
  }
  // From now on every line is refused with `failure`, and lost; an empty text takes them again.
  void RefuseWith(std::string failure) {
    std::lock_guard lock(kept_->mutex);
    kept_->failure = std::move(failure);
  }

 private:
  // Shared by the sink, which the logger owns, and the test's view of it.
  struct Kept {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::string failure;
  };

  class KeepingSink final : public logger::Sink {
   public:
    explicit KeepingSink(std::shared_ptr<Kept> kept) : kept_(std::move(kept)) {}
    api::Status Write(std::string_view line) override {
      std::lock_guard lock(kept_->mutex);
      if (!kept_->failure.empty()) return api::Fail(kept_->failure);
      kept_->lines.emplace_back(line);
      return {};
    }

   private:
    std::shared_ptr<Kept> kept_;
  };

  CapturedLog(std::shared_ptr<Kept> kept, api::Clock& clock)
      : Logger(std::make_unique<KeepingSink>(kept), clock), kept_(std::move(kept)) {}

  std::shared_ptr<Kept> kept_;
};

}  // namespace extension::testing_log
