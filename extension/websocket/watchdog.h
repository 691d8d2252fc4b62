#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace extension::websocket {

// Runs an action when a blocking operation outlives its time limit, from a task of its own. Synchronous
// socket writes have no time limit of their own; the action (shutting the socket down) makes a stuck
// write return with an error.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Arms `expire` to run at `deadline` unless disarmed first; gives the ticket to disarm it with.
  std::uint64_t Arm(Clock::time_point deadline, std::function<void()> expire);

  // Disarms the ticket; true when its action has already run. Never returns while the action runs, so the
  // action cannot outlive what it acts on.
  bool Disarm(std::uint64_t ticket);

 private:
  struct Entry {
    Clock::time_point deadline;
    std::function<void()> expire;
  };

  void run();

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::uint64_t, Entry> armed_;
  std::set<std::uint64_t> expired_;
  std::uint64_t nextTicket_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the state above exists
};

// Keeps one operation under a watchdog's time limit for the life of the scope.
class Deadline {
 public:
  Deadline(Watchdog& watchdog, Watchdog::Clock::duration limit, std::function<void()> expire)
      : watchdog_(watchdog), ticket_(watchdog.Arm(Watchdog::Clock::now() + limit, std::move(expire))) {}
  ~Deadline() { Expired(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Ends the time limit; true when it had already run out and the action ran.
  bool Expired() {
    if (!done_) {
      expired_ = watchdog_.Disarm(ticket_);
      done_ = true;
    }
    return expired_;
  }

 private:
  Watchdog& watchdog_;
  std::uint64_t ticket_;
  bool done_ = false;
  bool expired_ = false;
};

}  // namespace extension::websocket
