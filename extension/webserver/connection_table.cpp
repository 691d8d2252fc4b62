#include "extension/webserver/connection_table.h"

#include <algorithm>
#include <vector>

namespace extension::webserver {

ConnectionTable::Slot::Slot(std::shared_ptr<ConnectionTable> table, std::list<Entry>::iterator entry)
    : table_(std::move(table)), entry_(entry) {}

ConnectionTable::Slot::~Slot() { table_->Remove(entry_); }

void ConnectionTable::Slot::MarkIdle(api::Clock::Duration within) {
  const auto deadline = table_->clock_->Now() + within;
  entry_->deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  entry_->idleOrder.store(table_->idleCount_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void ConnectionTable::Slot::MarkBusy(api::Clock::Duration within) {
  const auto deadline = table_->clock_->Now() + within;
  entry_->idleOrder.store(BUSY, std::memory_order_relaxed);
  entry_->deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
}

void ConnectionTable::Slot::MarkTakenOver() {
  entry_->idleOrder.store(BUSY, std::memory_order_relaxed);
  entry_->deadline.store(NEVER, std::memory_order_relaxed);
}

ConnectionTable::ConnectionTable(std::size_t ceiling, std::shared_ptr<api::Clock> clock)
    : ceiling_(ceiling), clock_(std::move(clock)) {}

std::unique_ptr<ConnectionTable::Slot> ConnectionTable::Admit(const std::shared_ptr<ConnectionTable>& table,
                                                              std::function<void()> close) {
  std::function<void()> evict;
  std::list<Entry>::iterator entry;
  {
    std::lock_guard lock(table->mutex_);
    if (table->entries_.size() - table->closing_ >= table->ceiling_) {
      evict = table->TakeOldestIdle();
      if (!evict) return nullptr;
    }
    entry = table->entries_.emplace(table->entries_.end(), std::move(close));
  }
  if (evict) evict();
  return std::unique_ptr<Slot>(new Slot(table, entry));
}

bool ConnectionTable::EvictIdle() {
  std::function<void()> evict;
  {
    std::lock_guard lock(mutex_);
    evict = TakeOldestIdle();
  }
  if (!evict) return false;
  evict();
  return true;
}

std::size_t ConnectionTable::CloseOverdue() {
  const std::int64_t now = clock_->Now().time_since_epoch().count();
  std::vector<std::function<void()>> overdue;
  {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      if (!entry.closing && entry.deadline.load(std::memory_order_relaxed) < now) {
        overdue.push_back(TakeForClosing(entry));
      }
    }
  }
  for (const auto& close : overdue) close();
  return overdue.size();
}

std::size_t ConnectionTable::Count() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionTable::IdleCount() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& entry) {
    return !entry.closing && entry.idleOrder.load(std::memory_order_relaxed) != BUSY;
  }));
}

// The longest-idle entry, marked closing so that it is never chosen twice and its room counts as free at
// once. Gives its close action, or nothing when no connection is idle. A scan of at most the ceiling's
// entries, and only when the table is full.
std::function<void()> ConnectionTable::TakeOldestIdle() {
  Entry* oldest = nullptr;
  std::uint64_t oldestOrder = 0;
  for (Entry& entry : entries_) {
    const std::uint64_t order = entry.idleOrder.load(std::memory_order_relaxed);
    if (entry.closing || order == BUSY) continue;
    if (!oldest || order < oldestOrder) {
      oldest = &entry;
      oldestOrder = order;
    }
  }
  return oldest ? TakeForClosing(*oldest) : std::function<void()>{};
}

std::function<void()> ConnectionTable::TakeForClosing(Entry& entry) {
  entry.closing = true;
  ++closing_;
  return entry.close;
}

void ConnectionTable::Remove(std::list<Entry>::iterator entry) {
  std::lock_guard lock(mutex_);
  if (entry->closing) --closing_;
  entries_.erase(entry);
}

}  // namespace extension::webserver
