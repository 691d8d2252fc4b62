/*
 * Hands the table to one holder at a time: calls overtake waits by cancelling them, and a Turn's
 * end wakes whoever is queued.
 */
#include "extension/card_reader/pcsc/status_wait_lock.h"

namespace extension::card_reader::pcsc {

StatusWaitLock::Turn StatusWaitLock::ForCall() {
  std::unique_lock lock(mutex_);
  // Counted before the loop, so a wait looking for the table meanwhile stays blocked in ForWait.
  ++callsWaiting_;
  while (taken_) {
    if (waiting_) cancelWait_(*waiting_);
    changed_.wait_for(lock, CANCEL_AGAIN_AFTER);
  }
  --callsWaiting_;
  taken_ = true;
  return Turn(*this);
}

StatusWaitLock::Turn StatusWaitLock::ForWait(ContextHandle context) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !taken_ && callsWaiting_ == 0; });
  taken_ = true;
  waiting_ = context;  // from now on a call that comes cancels this wait
  return Turn(*this);
}

void StatusWaitLock::Leave() {
  {
    std::lock_guard lock(mutex_);
    taken_ = false;
    waiting_.reset();
  }
  changed_.notify_all();
}

}  // namespace extension::card_reader::pcsc
