#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader::pcsc {

// Serialises the calls that read or refresh the PC/SC client's table of reader states (pcsc-lite keeps one
// per process, with no lock of its own across contexts): reader lists and status-change waits. A wait holds
// the table for as long as it waits, so a list that needs it cancels the wait (SCardCancel on the wait's
// context, sent again until the table is free: a cancel that reaches the daemon before the wait does is lost),
// and a new wait steps back while any list is waiting. The waiter sees SCARD_E_CANCELLED and waits again.
class StatusWaitLock {
 public:
  // How often a list sends the cancel again while the wait still holds the table.
  static constexpr auto CANCEL_AGAIN_AFTER = std::chrono::milliseconds(100);

  // `cancelWait` cancels the wait on a context; it is called with the lock's own state held, so it must not
  // come back into the lock.
  explicit StatusWaitLock(std::function<void(ContextHandle)> cancelWait) : cancelWait_(std::move(cancelWait)) {}
  StatusWaitLock(const StatusWaitLock&) = delete;
  StatusWaitLock& operator=(const StatusWaitLock&) = delete;

  // The table for a short call, a wait in progress cancelled to free it.
  std::unique_lock<std::timed_mutex> ForCall();

  // The table for a wait on `context`, once no call is waiting for it. Keep it for the wait's length only.
  class Wait {
   public:
    Wait(StatusWaitLock& lock, ContextHandle context);
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    StatusWaitLock& lock_;
    std::unique_lock<std::timed_mutex> table_;
  };

 private:
  const std::function<void(ContextHandle)> cancelWait_;
  std::timed_mutex table_;
  std::mutex stateMutex_;
  std::condition_variable noCallWaiting_;
  int callsWaiting_ = 0;                  // guarded by stateMutex_: calls waiting for table_
  std::optional<ContextHandle> waiting_;  // guarded by stateMutex_: the context of the wait holding table_
};

}  // namespace extension::card_reader::pcsc
