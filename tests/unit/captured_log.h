#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "extension/logger/logger.h"

namespace extension::testing_log {

// Keeps the logged messages, without their date prefix and line feed.
class CapturedLog final : public logger::Writer {
 public:
  api::Status Write(std::string_view line) override {
    // Every line starts with the local date and time, as "2024/05/17 09:30:00 ".
    constexpr std::size_t DATE_PREFIX_LENGTH = std::string_view("yyyy/mm/dd hh:mm:ss ").size();
    std::string_view message = line.substr(std::min(DATE_PREFIX_LENGTH, line.size()));
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace extension::testing_log
