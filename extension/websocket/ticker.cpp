#include "extension/websocket/ticker.h"

namespace extension::websocket {

Ticker::Ticker(api::Clock& clock, api::Clock::Duration period)
    : clock_(clock), period_(period), next_(clock.Now() + period) {}

void Ticker::Wait() {
  const auto now = clock_.Now();
  if (now < next_) {
    clock_.SleepUntil(next_);
    next_ += period_;
    return;
  }
  // The tick at next_ was kept for us; the ones after it up to now are gone.
  next_ += period_ * ((now - next_) / period_ + 1);
}

}  // namespace extension::websocket
