#include "extension/webserver/clock_timer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace extension::webserver {

namespace asio = boost::asio;

struct ClockTimer::Waiting {
  Waiting(const asio::any_io_executor& loop, api::Clock& clock) : timer(loop), clock(clock) {}

  void TakeBackWake() {
    if (!wake) return;
    clock.CancelWake(*wake);
    wake.reset();
  }

  asio::steady_timer timer;
  api::Clock& clock;
  std::optional<api::Clock::WakeId> wake;  // the clock's wake of the wait in progress
  std::uint64_t waits = 0;                 // counts the waits begun and the cancels
};

// Takes the clock's wake back however a wait ends, also when its task is destroyed with its loop (after
// the timer, maybe: then the timer has taken it back), unless a later wait has taken the timer over.
class ClockTimer::WakeGuard {
 public:
  WakeGuard(const std::shared_ptr<Waiting>& waiting, std::uint64_t wait) : waiting_(waiting), wait_(wait) {}
  WakeGuard(const WakeGuard&) = delete;
  WakeGuard& operator=(const WakeGuard&) = delete;
  ~WakeGuard() {
    const auto waiting = waiting_.lock();
    if (waiting && waiting->waits == wait_) waiting->TakeBackWake();
  }

 private:
  std::weak_ptr<Waiting> waiting_;
  std::uint64_t wait_;
};

ClockTimer::ClockTimer(const asio::any_io_executor& loop, api::Clock& clock)
    : loop_(loop), waiting_(std::make_shared<Waiting>(loop, clock)) {}

ClockTimer::~ClockTimer() { waiting_->TakeBackWake(); }

asio::awaitable<bool> ClockTimer::WaitUntil(api::Clock::TimePoint deadline) {
  Waiting& waiting = *waiting_;
  const std::uint64_t wait = ++waiting.waits;
  const WakeGuard guard(waiting_, wait);
  for (;;) {
    if (waiting.clock.Now() >= deadline) co_return true;
    Arm(deadline);
    boost::system::error_code ignored;  // an expiry, a wake's cancel, ours: the count and the clock tell
    co_await waiting.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (wait != waiting.waits) co_return false;
  }
}

void ClockTimer::Cancel() {
  ++waiting_->waits;
  waiting_->TakeBackWake();
  waiting_->timer.cancel();
}

void ClockTimer::Arm(api::Clock::TimePoint deadline) {
  Waiting& waiting = *waiting_;
  waiting.TakeBackWake();
  waiting.wake = waiting.clock.WakeAt(deadline, [loop = loop_, target = std::weak_ptr(waiting_)] {
    asio::post(loop, [target] {
      if (const auto alive = target.lock()) alive->timer.cancel();
    });
  });
  if (waiting.wake) {
    waiting.timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    waiting.timer.expires_after(deadline - waiting.clock.Now());
  }
}

}  // namespace extension::webserver
