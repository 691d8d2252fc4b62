#include "extension/websocket/stray_messages.h"

#include "extension/text/quote.h"

namespace extension::websocket {

std::optional<std::string> StrayMessages::Note(const model::InputMessage& message, TimePoint now) {
  ++count_;
  if (count_ == 1 || now - windowStart_ >= std::chrono::minutes(1)) {
    windowStart_ = now;
    loggedInWindow_ = 0;
  }
  if (loggedInWindow_ >= LINES_PER_MINUTE) {
    ++leftOut_;
    return std::nullopt;
  }
  ++loggedInWindow_;
  const model::InputMessage shown{text::Escape(text::Shortened(message.type, LONGEST_TYPE))};
  std::string line = "Received incorrect input message: " + model::String(shown);
  if (leftOut_ > 0) line += " (" + std::to_string(leftOut_) + " more left out before it)";
  leftOut_ = 0;
  return line;
}

std::string StrayMessages::ClosingLine() const {
  std::string line = "Websocket page closed: " + std::to_string(count_) + " messages that were not its announcement";
  if (leftOut_ > 0) line += " (" + std::to_string(leftOut_) + " of them not logged)";
  return line;
}

}  // namespace extension::websocket
