/*
 * Tracks open connections and asks some to close when room is short or their time is up. Admit
 * adds an entry and returns its Slot; the Slot's marks record what the connection is doing, and
 * its destructor removes the entry. Marks are atomic stores without a lock, while the list, the
 * closing flags and the counts are used under the mutex. A connection picked for closing is
 * flagged under the lock, its close action runs after the lock is released, and the entry stays
 * listed until its Slot goes.
 */
#include "extension/webserver/connection_table.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace extension::webserver {

ConnectionTable::Slot::Slot(std::shared_ptr<ConnectionTable> table, std::list<Entry>::iterator entry)
    : table_(std::move(table)), entry_(entry) {}

ConnectionTable::Slot::~Slot() { table_->Remove(entry_); }

// Each mark restarts `since`, so waiting times are measured from the latest mark. The values are
// atomic one by one, not as a group.
void ConnectionTable::Slot::Mark(int stage, api::Clock::Duration within) {
  const auto now = table_->clock_.Now();
  entry_->stage.store(stage, std::memory_order_relaxed);
  entry_->since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  entry_->deadline.store((now + within).time_since_epoch().count(), std::memory_order_relaxed);
}

void ConnectionTable::Slot::MarkIdle(api::Clock::Duration within) {
  // A running number rather than a time, so that connections going idle at the same clock reading
  // still have an order.
  entry_->idleOrder.store(table_->idleCount_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  Mark(IDLE, within);
}

void ConnectionTable::Slot::MarkReceiving(api::Clock::Duration within) { Mark(RECEIVING, within); }

void ConnectionTable::Slot::MarkBusy(api::Clock::Duration within) { Mark(BUSY, within); }

// The stage keeps the connection out of TakeForRoom and the crowded test; without the new
// deadline, CloseOverdue could still close it by the old one.
void ConnectionTable::Slot::MarkTakenOver() {
  entry_->stage.store(TAKEN_OVER, std::memory_order_relaxed);
  entry_->deadline.store(NEVER, std::memory_order_relaxed);
}

ConnectionTable::ConnectionTable(std::size_t ceiling, api::Clock& clock, RoomRules rules)
    : ceiling_(ceiling), clock_(clock), rules_(rules) {}

std::unique_ptr<ConnectionTable::Slot> ConnectionTable::Admit(const std::shared_ptr<ConnectionTable>& table,
                                                              std::function<void()> close) {
  const std::int64_t now = table->clock_.Now().time_since_epoch().count();
  std::function<void()> evict;
  std::list<Entry>::iterator entry;
  {
    std::lock_guard lock(table->mutex_);
    // Connections already asked to close do not count, so the list can hold more entries than the
    // ceiling: with a ceiling of 100 and 100 entries, one of them closing, a newcomer gets in
    // without another being closed.
    if (table->entries_.size() - table->closing_ >= table->ceiling_) {
      evict = table->TakeForRoom(now);
      if (!evict) {
        ++table->counts_.refused;
        return nullptr;
      }
    }
    // List iterators stay valid while other entries come and go, which lets the Slot keep this
    // one.
    entry = table->entries_.emplace(table->entries_.end(), std::move(close));
  }
  // Run outside the lock, because a close action that leads to its Slot's destruction needs the
  // mutex in Remove.
  if (evict) evict();
  return std::unique_ptr<Slot>(new Slot(table, entry));
}

// Does not look at the ceiling: it asks one connection to close whenever TakeForRoom finds a
// candidate.
bool ConnectionTable::MakeRoom() {
  const std::int64_t now = clock_.Now().time_since_epoch().count();
  std::function<void()> evict;
  {
    std::lock_guard lock(mutex_);
    evict = TakeForRoom(now);
  }
  if (!evict) return false;
  evict();
  return true;
}

std::size_t ConnectionTable::CloseOverdue() {
  const std::int64_t now = clock_.Now().time_since_epoch().count();
  const std::int64_t crowdedSince = now - rules_.crowdedWait.count();
  std::vector<std::function<void()>> overdue;
  {
    std::lock_guard lock(mutex_);
    // Settled once before the loop, so closings in this pass do not change the answer halfway.
    // With a ceiling of 100, 76 connections are crowded and 75 are not.
    const bool crowded = Crowded();
    for (Entry& entry : entries_) {
      if (entry.closing) continue;
      // A passed deadline applies at any stage and is left out of counts_.closed, which counts
      // only closings for lack of room.
      if (entry.deadline.load(std::memory_order_relaxed) < now) {
        overdue.push_back(TakeForClosing(entry));
      } else if (const int stage = entry.stage.load(std::memory_order_relaxed);
                 crowded && (stage == IDLE || stage == RECEIVING) &&
                 entry.since.load(std::memory_order_relaxed) < crowdedSince) {
        overdue.push_back(TakeForClosing(entry));
        ++counts_.closed;
      }
    }
  }
  for (const auto& close : overdue) close();
  return overdue.size();
}

ConnectionTable::RoomCounts ConnectionTable::TakeRoomCounts() {
  std::lock_guard lock(mutex_);
  // Read and reset under one lock, so no event is lost or reported twice.
  return std::exchange(counts_, {});
}

std::size_t ConnectionTable::Count() {
  std::lock_guard lock(mutex_);
  // Includes the connections asked to close but not yet gone, which IdleCount leaves out.
  return entries_.size();
}

std::size_t ConnectionTable::IdleCount() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& entry) {
    return !entry.closing && entry.stage.load(std::memory_order_relaxed) == IDLE;
  }));
}

// The connection to close for a newcomer, in the order the class comment gives, marked closing so that it is
// never chosen twice and its room counts as free at once. Gives its close action, or nothing when every
// connection is being answered or taken over. One pass over at most the ceiling's entries, and only when the
// table is full.
std::function<void()> ConnectionTable::TakeForRoom(std::int64_t now) {
  Entry* longestIdle = nullptr;
  Entry* longestReceiving = nullptr;
  std::uint64_t idleOrder = 0;
  std::int64_t receivingSince = 0;
  for (Entry& entry : entries_) {
    if (entry.closing) continue;
    const int stage = entry.stage.load(std::memory_order_relaxed);
    if (stage == IDLE) {
      const std::uint64_t order = entry.idleOrder.load(std::memory_order_relaxed);
      if (!longestIdle || order < idleOrder) {
        longestIdle = &entry;
        idleOrder = order;
      }
    } else if (stage == RECEIVING) {
      const std::int64_t since = entry.since.load(std::memory_order_relaxed);
      if (!longestReceiving || since < receivingSince) {
        longestReceiving = &entry;
        receivingSince = since;
      }
    }
  }
  // A request arriving for longer than slowRequest goes first, then the longest idle connection,
  // then the longest receiving one. If slowRequest were 10 seconds, a request 12 seconds old would
  // go before an idle connection, one 8 seconds old only when none is idle.
  const bool slow = longestReceiving && now - receivingSince > rules_.slowRequest.count();
  Entry* chosen = slow ? longestReceiving : longestIdle ? longestIdle : longestReceiving;
  if (!chosen) return {};
  ++counts_.closed;
  return TakeForClosing(*chosen);
}

// The caller must hold the mutex. The action is returned as a copy, so it can still run if Remove
// erases the entry once the lock is released.
std::function<void()> ConnectionTable::TakeForClosing(Entry& entry) {
  entry.closing = true;
  ++closing_;
  return entry.close;
}

// More than three quarters full, counting only the connections not already asked to close.
bool ConnectionTable::Crowded() const { return (entries_.size() - closing_) * 4 > ceiling_ * 3; }

void ConnectionTable::Remove(std::list<Entry>::iterator entry) {
  std::lock_guard lock(mutex_);
  // Falls together with the list's size, so that the size less closing_ remains the number of
  // connections not asked to close.
  if (entry->closing) --closing_;
  entries_.erase(entry);
}

}  // namespace extension::webserver
