#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "extension/api/clock.h"

namespace extension::webserver {

// Keeps the open connections' deadlines and counts them against a ceiling.
//
// Each connection states, as it moves from stage to stage, how long the stage may take; the table turns that
// into a deadline on its clock, and one periodic check closes whoever is overdue (`CloseOverdue`). That costs a
// connection two plain stores per request, where a timer per stage would take the event loop's locks several times
// over.
//
// At the ceiling the connection that has waited longest for its next request is given up. A connection in
// the middle of a request (or taken over by another protocol) is never chosen, so a flood of idle
// connections can lock nobody out.
class ConnectionTable {
  struct Entry;

 public:
  // A connection's place in the table; leaving the table is the slot's destruction. Its marks may be set
  // from any thread.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Waiting for the next request for at most `within`: may be closed to make room, oldest idle first.
    void MarkIdle(api::Clock::Duration within);
    // Working on a stage of a request that must end `within` from now: never closed to make room.
    void MarkBusy(api::Clock::Duration within);
    // Handed over for good to an owner that keeps time itself: never closed, neither to make room nor late.
    void MarkTakenOver();

   private:
    friend class ConnectionTable;
    Slot(std::shared_ptr<ConnectionTable> table, std::list<Entry>::iterator entry);
    std::shared_ptr<ConnectionTable> table_;
    std::list<Entry>::iterator entry_;
  };

  // Deadlines are read on `clock`: the real one in the agent, a fake one in tests.
  ConnectionTable(std::size_t ceiling, std::shared_ptr<api::Clock> clock);

  // Admits a new connection, busy and with no deadline yet. At the ceiling the longest-idle connection is
  // closed (its `close` called, under no lock of the caller's) to make room; nothing to close means no
  // room, and no slot. `close` must not block: it only asks the connection to close itself.
  static std::unique_ptr<Slot> Admit(const std::shared_ptr<ConnectionTable>& table, std::function<void()> close);

  // Closes the longest-idle connection, if there is one; true when one was asked to close. For running out
  // of descriptors before the ceiling is reached.
  bool EvictIdle();

  // Closes every connection whose deadline has passed by the clock; gives how many were asked to close.
  std::size_t CloseOverdue();

  std::size_t Count();
  // How many are waiting for their next request: those that may be closed to make room.
  std::size_t IdleCount();
  std::size_t Ceiling() const { return ceiling_; }

 private:
  static constexpr std::int64_t NEVER = INT64_MAX;  // no deadline
  static constexpr std::uint64_t BUSY = 0;          // idle order of a connection that is not idle

  struct Entry {
    explicit Entry(std::function<void()> close) : close(std::move(close)) {}
    std::function<void()> close;
    std::atomic<std::int64_t> deadline{NEVER};   // ticks of api::Clock
    std::atomic<std::uint64_t> idleOrder{BUSY};  // when it became idle, in the table's own count
    bool closing = false;                        // under the table's mutex: asked to close, its room already given away
  };

  std::function<void()> TakeOldestIdle();
  std::function<void()> TakeForClosing(Entry& entry);
  void Remove(std::list<Entry>::iterator entry);

  const std::size_t ceiling_;
  const std::shared_ptr<api::Clock> clock_;
  std::atomic<std::uint64_t> idleCount_{BUSY};  // numbers the moments connections become idle
  std::mutex mutex_;                            // guards the list itself and every entry's `closing`
  std::list<Entry> entries_;
  std::size_t closing_ = 0;  // asked to close but not yet gone
};

}  // namespace extension::webserver
