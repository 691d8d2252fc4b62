#include "extension/websocket/page_watches.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace extension::websocket {

namespace asio = boost::asio;

PageWatches::PageWatches(const asio::any_io_executor& loop, const Timings& timings, WatchedPage& page)
    : timings_(timings), page_(page), watchTimer_(loop, *timings.clock), sendTimer_(loop, *timings.clock) {}

void PageWatches::Start(const std::weak_ptr<void>& owner) {
  owner_ = owner;
  MoveWatch(timings_.clock->Now() + timings_.handshake);
  asio::co_spawn(watchTimer_.Executor(), Watch(owner_.lock()), asio::detached);
}

asio::awaitable<void> PageWatches::Watch([[maybe_unused]] std::shared_ptr<void> owner) {
  api::Clock& clock = *timings_.clock;
  while (!stopped_) {
    if (clock.Now() < watchAt_) {
      // However the wait ends, the look's time is read again: a read may have moved it (which cancels the wait).
      co_await watchTimer_.WaitUntil(watchAt_);
      continue;
    }
    if (!opened_ || !page_.IsOpen() || pinged_) co_return TimeOut();
    Ping();
    watchAt_ = clock.Now() + timings_.silence / 2;
  }
}

void PageWatches::MoveWatch(api::Clock::TimePoint at) {
  watchAt_ = at;
  watchTimer_.Cancel();  // wakes the watch, which then waits for the new time
}

void PageWatches::ReadStarts() {
  if (!opened_) return;
  pinged_ = false;
  MoveWatch(timings_.clock->Now() + timings_.silence / 2);
}

void PageWatches::SendStarts() {
  sendExpired_ = false;
  asio::co_spawn(sendTimer_.Executor(), WatchSend(owner_.lock(), timings_.clock->Now() + timings_.send, ++sends_),
                 asio::detached);
}

void PageWatches::SendEnds() {
  ++sends_;  // this send's watch is over, even one already woken
  sendTimer_.Cancel();
}

// Drops the page once the clock reaches `deadline`, unless the write in progress (the `send`-th count of
// sends_) ends first, which cancels the wait (or, should it end before the watch has begun, leaves nothing to
// watch).
asio::awaitable<void> PageWatches::WatchSend([[maybe_unused]] std::shared_ptr<void> owner,
                                             api::Clock::TimePoint deadline, std::uint64_t send) {
  if (sends_ != send) co_return;
  const bool expired = co_await sendTimer_.WaitUntil(deadline);
  if (!expired || sends_ != send) co_return;
  sendExpired_ = true;
  page_.Drop();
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
  watchTimer_.Cancel();
}

}  // namespace extension::websocket
