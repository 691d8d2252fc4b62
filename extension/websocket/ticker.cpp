#include "extension/websocket/ticker.h"

namespace extension::websocket {

Ticker::Ticker(TimePoint start, Duration period) : period_(period), next_(start + period) {}

Ticker::TimePoint Ticker::Next(TimePoint now) {
  if (now < next_) {
    const TimePoint tick = next_;
    next_ += period_;
    return tick;
  }
  // The tick at next_ was kept for us; the ones after it up to now are gone.
  next_ += period_ * ((now - next_) / period_ + 1);
  return now;
}

}  // namespace extension::websocket
