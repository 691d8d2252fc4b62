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
#include "extension/webserver/limits.h"

namespace extension::webserver {

// Keeps the open connections' deadlines and counts them against a ceiling.
//
// Each connection states, as it moves from stage to stage, how long the stage may take; the table turns that
// into a deadline on its clock, and one periodic check closes whoever is overdue (`CloseOverdue`). That costs a
// connection a few plain stores per request, where a timer per stage would take the event loop's locks several
// times over.
//
// At the ceiling a newcomer is let in by closing, in this order: the connection that has been receiving one
// request (or its TLS handshake) the longest, once that is slow; else the one that has waited longest for its
// next request; else the one receiving a request the longest, however briefly. So neither a flood of idle
// connections nor one of requests that never end (a head or body sent a byte at a time) locks anybody out.
// Connections the server is answering, and those taken over by another protocol, are never chosen. While the
// table is crowded (more than three quarters full) the waits for a request and the requests' arrivals are cut
// short as well (RoomRules::crowdedWait).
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
    // Receiving a request or a TLS handshake that must end `within` from now: may be closed to make room
    // when it is slow.
    void MarkReceiving(api::Clock::Duration within);
    // The server's own work on a request, or the answer's write, which must end `within` from now: never
    // closed to make room.
    void MarkBusy(api::Clock::Duration within);
    // Handed over for good to an owner that keeps time itself: never closed, neither to make room nor late.
    void MarkTakenOver();

   private:
    friend class ConnectionTable;
    Slot(std::shared_ptr<ConnectionTable> table, std::list<Entry>::iterator entry);
    void Mark(int stage, api::Clock::Duration within);
    std::shared_ptr<ConnectionTable> table_;
    std::list<Entry>::iterator entry_;
  };

  // What was done to keep room since the last TakeRoomCounts.
  struct RoomCounts {
    std::uint64_t closed = 0;   // connections closed to let others in, or cut short while crowded
    std::uint64_t refused = 0;  // newcomers turned away: nothing could be closed for them
    bool operator==(const RoomCounts&) const = default;
  };

  // Deadlines are read on `clock`: the real one in the agent, a fake one in tests. It must outlive the table.
  ConnectionTable(std::size_t ceiling, api::Clock& clock, RoomRules rules = {});

  // Admits a new connection, busy and with no deadline yet. At the ceiling another connection is closed (its
  // `close` called, under no lock of the caller's) to make room, as the class comment says; nothing to close
  // means no room, and no slot. `close` must not block: it only asks the connection to close itself.
  static std::unique_ptr<Slot> Admit(const std::shared_ptr<ConnectionTable>& table, std::function<void()> close);

  // Closes a connection as if to admit one more; true when one was asked to close. For running out of
  // descriptors before the ceiling is reached.
  bool MakeRoom();

  // Closes every connection whose deadline has passed by the clock, and while crowded those whose wait for
  // or arrival of a request has taken longer than RoomRules::crowdedWait; gives how many were asked to close.
  std::size_t CloseOverdue();

  // The counts since the last call, which start again from zero.
  RoomCounts TakeRoomCounts();

  std::size_t Count();
  // How many are waiting for their next request.
  std::size_t IdleCount();
  std::size_t Ceiling() const { return ceiling_; }

 private:
  static constexpr std::int64_t NEVER = INT64_MAX;  // no deadline

  enum Stage : int { BUSY, IDLE, RECEIVING, TAKEN_OVER };

  struct Entry {
    explicit Entry(std::function<void()> close) : close(std::move(close)) {}
    std::function<void()> close;
    std::atomic<int> stage{BUSY};
    std::atomic<std::int64_t> since{0};         // ticks of api::Clock when the stage began
    std::atomic<std::int64_t> deadline{NEVER};  // ticks of api::Clock
    std::atomic<std::uint64_t> idleOrder{0};    // when it became idle, in the table's own count
    bool closing = false;                       // under the table's mutex: asked to close, its room already given away
  };

  std::function<void()> TakeForRoom(std::int64_t now);
  std::function<void()> TakeForClosing(Entry& entry);
  bool Crowded() const;
  void Remove(std::list<Entry>::iterator entry);

  const std::size_t ceiling_;
  api::Clock& clock_;
  const RoomRules rules_;
  std::atomic<std::uint64_t> idleCount_{0};  // numbers the moments connections become idle
  std::mutex mutex_;                         // guards the list itself, every entry's `closing`, and the counts
  std::list<Entry> entries_;
  std::size_t closing_ = 0;  // asked to close but not yet gone
  RoomCounts counts_;
};

}  // namespace extension::webserver
