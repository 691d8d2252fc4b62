#pragma once

#include <chrono>
#include <cstddef>

#include "extension/api/clock.h"

namespace extension::websocket {

// The push channel's clock and bounds.
struct Timings {
  std::chrono::milliseconds period{std::chrono::seconds(3)};      // the wait for readers and the broadcast passes
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};  // to complete the WebSocket handshake
  // A page that stays silent this long is pinged at half of it and dropped at the end.
  std::chrono::milliseconds silence{std::chrono::seconds(60)};
  std::chrono::milliseconds send{std::chrono::seconds(10)};  // for a page to take one message
  std::size_t maxMessageBytes = 64 * 1024;  // beyond it a page's message is refused with close code 1009
  std::size_t maxQueuedMessages = 8;        // a page's messages not yet sent; beyond it the page is dropped
  // What the ticks and every deadline are read on: the program's clock, which it owns and which outlives the
  // channel; always given. The channel's and the pages' timers wait on it (webserver::ClockTimer), so that a
  // test moves time on by hand.
  api::Clock* clock = nullptr;
};

}  // namespace extension::websocket
