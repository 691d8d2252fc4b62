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

  // `cancelWait` cancels the wait on a context; it is called with the lock's state held, so it must not come
  // back into the lock.
  explicit StatusWaitLock(std::function<void(ContextHandle)> cancelWait) : cancelWait_(std::move(cancelWait)) {}
  StatusWaitLock(const StatusWaitLock&) = delete;
  StatusWaitLock& operator=(const StatusWaitLock&) = delete;

  // The table held until the turn goes.
  class Turn {
   public:
    explicit Turn(StatusWaitLock& lock) : lock_(lock) {}
    ~Turn() { lock_.Leave(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    StatusWaitLock& lock_;
  };

  // The table for a short call, a wait in progress cancelled to free it.
  Turn ForCall();
  // The table for a wait on `context`, once no call is waiting for it. Keep it for the wait's length only.
  Turn ForWait(ContextHandle context);

 private:
  void Leave();

  const std::function<void(ContextHandle)> cancelWait_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool taken_ = false;                    // guarded by mutex_: a call or a wait holds the table
  int callsWaiting_ = 0;                  // guarded by mutex_: calls waiting for the table
  std::optional<ContextHandle> waiting_;  // guarded by mutex_: the context of the wait holding the table
};

}  // namespace extension::card_reader::pcsc
