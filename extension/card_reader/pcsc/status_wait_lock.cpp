#include "extension/card_reader/pcsc/status_wait_lock.h"

namespace extension::card_reader::pcsc {

std::unique_lock<std::timed_mutex> StatusWaitLock::ForCall() {
  {
    std::lock_guard state(stateMutex_);
    ++callsWaiting_;
  }
  std::unique_lock table(table_, std::defer_lock);
  for (;;) {
    {
      std::lock_guard state(stateMutex_);
      if (waiting_) cancelWait_(*waiting_);
    }
    if (table.try_lock_for(CANCEL_AGAIN_AFTER)) break;
  }
  {
    std::lock_guard state(stateMutex_);
    --callsWaiting_;
  }
  noCallWaiting_.notify_all();
  return table;
}

StatusWaitLock::Wait::Wait(StatusWaitLock& lock, ContextHandle context) : lock_(lock) {
  std::unique_lock state(lock_.stateMutex_);
  lock_.noCallWaiting_.wait(state, [this] { return lock_.callsWaiting_ == 0; });
  // A call holding the table now lets go of it without the state; one that comes meanwhile waits for the
  // state, then finds this wait registered and cancels it.
  table_ = std::unique_lock(lock_.table_);
  lock_.waiting_ = context;
}

StatusWaitLock::Wait::~Wait() {
  std::lock_guard state(lock_.stateMutex_);
  lock_.waiting_.reset();
  table_.unlock();
}

}  // namespace extension::card_reader::pcsc
