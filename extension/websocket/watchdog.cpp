#include "extension/websocket/watchdog.h"

namespace extension::websocket {

Watchdog::Watchdog() : thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::uint64_t Watchdog::Arm(Clock::time_point deadline, std::function<void()> expire) {
  std::uint64_t ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = nextTicket_++;
    armed_.emplace(ticket, Entry{deadline, std::move(expire)});
  }
  changed_.notify_all();
  return ticket;
}

bool Watchdog::Disarm(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (armed_.erase(ticket) > 0) return false;
  return expired_.erase(ticket) > 0;
}

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (armed_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = armed_.begin();
    for (auto it = armed_.begin(); it != armed_.end(); ++it) {
      if (it->second.deadline < first->second.deadline) first = it;
    }
    // A copy: the entry may be disarmed and erased while we wait.
    const Clock::time_point deadline = first->second.deadline;
    if (Clock::now() < deadline) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    // Runs under the lock on purpose: Disarm waits for it, so the owner cannot close (and the system reuse)
    // what the action touches while it runs. Actions must therefore be short and never block.
    first->second.expire();
    expired_.insert(first->first);
    armed_.erase(first);
  }
}

}  // namespace extension::websocket
