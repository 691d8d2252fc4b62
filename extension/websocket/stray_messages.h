#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "extension/api/clock.h"
#include "extension/model/input_message.h"

namespace extension::websocket {

// What a page's messages before its announcement leave in the log. Every one of them is the page's text, so
// it is escaped and cut short; a few a minute are logged and the rest counted; a page that keeps sending
// them is not a page that will announce itself, and is let go.
class StrayMessages {
 public:
  using TimePoint = api::Clock::TimePoint;  // a reading of the channel's clock

  // Longest type kept in a line, lines logged per page per minute, and messages after which the page goes.
  static constexpr std::size_t LONGEST_TYPE = 100;
  static constexpr int LINES_PER_MINUTE = 3;
  static constexpr int MOST_MESSAGES = 16;

  // The line to log for one more such message arriving at `now`; nothing when it is only counted.
  std::optional<std::string> Note(const model::InputMessage& message, TimePoint now);
  // True once the page has sent MOST_MESSAGES of them: it is closed.
  bool TooMany() const { return count_ >= MOST_MESSAGES; }
  // The line that says why the page was closed.
  std::string ClosingLine() const;

 private:
  int count_ = 0;
  TimePoint windowStart_{};
  int loggedInWindow_ = 0;
  int leftOut_ = 0;  // counted, not logged, since the last line
};

}  // namespace extension::websocket
