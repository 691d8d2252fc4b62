#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace extension::webserver {

// Counts the open connections against a ceiling and chooses which to give up when it is reached: the one
// that has waited longest for its next request. A connection in the middle of a request (or taken over by
// another protocol) is never chosen, so a flood of idle connections can lock nobody out.
class ConnectionTable {
  struct Entry;

 public:
  // A connection's place in the table; leaving the table is the slot's destruction.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Waiting for the next request: may be closed to make room, oldest idle first.
    void MarkIdle();
    // Working on a request, or handed over for good: never closed to make room.
    void MarkBusy();

   private:
    friend class ConnectionTable;
    Slot(std::shared_ptr<ConnectionTable> table, std::list<Entry>::iterator entry);
    std::shared_ptr<ConnectionTable> table_;
    std::list<Entry>::iterator entry_;
  };

  explicit ConnectionTable(std::size_t ceiling);

  // Admits a new connection. At the ceiling the longest-idle connection is closed (its `close` called,
  // under no lock of the caller's) to make room; nothing to close means no room, and no slot.
  // `close` must not block: it only asks the connection to close itself.
  static std::unique_ptr<Slot> Admit(const std::shared_ptr<ConnectionTable>& table, std::function<void()> close);

  // Closes the longest-idle connection, if there is one; true when one was asked to close. For running out
  // of descriptors before the ceiling is reached.
  bool EvictIdle();

  std::size_t Count();
  std::size_t Ceiling() const { return ceiling_; }

 private:
  struct Entry {
    std::function<void()> close;
    bool idle = false;
    bool evicted = false;
  };

  std::function<void()> takeOldestIdle();
  void remove(std::list<Entry>::iterator entry);
  void setIdle(std::list<Entry>::iterator entry, bool idle);

  const std::size_t ceiling_;
  std::mutex mutex_;          // guards everything below
  std::list<Entry> busy_;     // connections at work, in no order
  std::list<Entry> idle_;     // idle connections, longest idle first
  std::size_t evicted_ = 0;   // asked to close but not yet gone: their room is already given away
};

}  // namespace extension::webserver
