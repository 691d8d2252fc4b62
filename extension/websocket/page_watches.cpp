#include "extension/websocket/page_watches.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace extension::websocket {

namespace asio = boost::asio;

PageWatches::PageWatches(const asio::any_io_executor& loop, const Timings& timings, WatchedPage& page)
    : timings_(timings), page_(page), watchTimer_(loop), sendTimer_(loop) {}

void PageWatches::Start(const std::weak_ptr<void>& owner) {
  owner_ = owner;
  MoveWatch(timings_.clock->Now() + timings_.handshake);
  asio::co_spawn(watchTimer_.get_executor(), Watch(owner_.lock()), asio::detached);
}

// The timer only wakes the watch up; the clock says whether the time to look has come (see WaitUntil).
asio::awaitable<void> PageWatches::Watch([[maybe_unused]] std::shared_ptr<void> owner) {
  api::Clock& clock = *timings_.clock;
  while (!stopped_) {
    if (const auto now = clock.Now(); now < watchAt_) {
      // Each wake reads the look's time again: a read may have moved it since, either way.
      watchTimer_.expires_after(clock.RealWait(watchAt_ - now));
      boost::system::error_code ignored;
      co_await watchTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    if (!opened_ || !page_.IsOpen() || pinged_) co_return TimeOut();
    Ping();
    watchAt_ = clock.Now() + timings_.silence / 2;
  }
}

void PageWatches::MoveWatch(api::Clock::TimePoint at) {
  watchAt_ = at;
  watchTimer_.cancel();  // wakes the watch, which then waits for the new time
}

void PageWatches::ReadStarts() {
  if (!opened_) return;
  pinged_ = false;
  MoveWatch(timings_.clock->Now() + timings_.silence / 2);
}

void PageWatches::SendStarts() {
  sendExpired_ = false;
  WatchSend(timings_.clock->Now() + timings_.send, ++sends_);
}

void PageWatches::SendEnds() {
  ++sends_;  // this send's watch is over, even one already woken
  sendTimer_.cancel();
}

// Drops the page once the clock reaches `deadline`, unless the write in progress (the `send`-th count of
// sends_) ends first, which cancels the timer.
void PageWatches::WatchSend(api::Clock::TimePoint deadline, std::uint64_t send) {
  sendTimer_.expires_after(timings_.clock->RealWait(deadline - timings_.clock->Now()));
  sendTimer_.async_wait([this, owner = owner_.lock(), deadline, send](const boost::system::error_code& ec) {
    if (ec) return;  // the write finished in time
    if (timings_.clock->Now() < deadline) {
      // Woken before the clock got there (a clock behind real time): watch on while this send lasts.
      if (sends_ == send) WatchSend(deadline, send);
      return;
    }
    sendExpired_ = true;
    page_.Drop();
  });
}

// One keep-alive ping at a time: a page that takes nothing (its write stuck) is not pinged again.
void PageWatches::Ping() {
  pinged_ = true;
  if (pinging_) return;
  pinging_ = true;
  page_.Ping([this, owner = owner_.lock()] { pinging_ = false; });
}

void PageWatches::TimeOut() {
  timedOut_ = true;
  page_.Drop();
}

void PageWatches::Stop() {
  stopped_ = true;
  watchTimer_.cancel();
}

}  // namespace extension::websocket
