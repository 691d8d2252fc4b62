#include "extension/webserver/connection_table.h"

namespace extension::webserver {

ConnectionTable::Slot::Slot(std::shared_ptr<ConnectionTable> table, std::list<Entry>::iterator entry)
    : table_(std::move(table)), entry_(entry) {}

ConnectionTable::Slot::~Slot() { table_->remove(entry_); }

void ConnectionTable::Slot::MarkIdle() { table_->setIdle(entry_, true); }

void ConnectionTable::Slot::MarkBusy() { table_->setIdle(entry_, false); }

ConnectionTable::ConnectionTable(std::size_t ceiling) : ceiling_(ceiling) {}

std::unique_ptr<ConnectionTable::Slot> ConnectionTable::Admit(const std::shared_ptr<ConnectionTable>& table,
                                                              std::function<void()> close) {
  std::function<void()> evict;
  std::list<Entry>::iterator entry;
  {
    std::lock_guard lock(table->mutex_);
    if (table->busy_.size() + table->idle_.size() - table->evicted_ >= table->ceiling_) {
      evict = table->takeOldestIdle();
      if (!evict) return nullptr;
    }
    entry = table->busy_.insert(table->busy_.end(), Entry{std::move(close)});
  }
  if (evict) evict();
  return std::unique_ptr<Slot>(new Slot(table, entry));
}

bool ConnectionTable::EvictIdle() {
  std::function<void()> evict;
  {
    std::lock_guard lock(mutex_);
    evict = takeOldestIdle();
  }
  if (!evict) return false;
  evict();
  return true;
}

std::size_t ConnectionTable::Count() {
  std::lock_guard lock(mutex_);
  return busy_.size() + idle_.size();
}

// Moves the longest-idle entry among the busy ones, marked evicted, so that it is never chosen twice and
// its room counts as free at once. Gives its close action, or nothing when no connection is idle.
std::function<void()> ConnectionTable::takeOldestIdle() {
  if (idle_.empty()) return {};
  const auto oldest = idle_.begin();
  oldest->evicted = true;
  oldest->idle = false;
  ++evicted_;
  busy_.splice(busy_.end(), idle_, oldest);
  return oldest->close;
}

void ConnectionTable::remove(std::list<Entry>::iterator entry) {
  std::lock_guard lock(mutex_);
  if (entry->evicted) --evicted_;
  (entry->idle ? idle_ : busy_).erase(entry);
}

void ConnectionTable::setIdle(std::list<Entry>::iterator entry, bool idle) {
  std::lock_guard lock(mutex_);
  if (entry->evicted || entry->idle == idle) return;
  entry->idle = idle;
  // Becoming idle puts it last: the front is always the one idle longest.
  if (idle) {
    idle_.splice(idle_.end(), busy_, entry);
  } else {
    busy_.splice(busy_.end(), idle_, entry);
  }
}

}  // namespace extension::webserver
