#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader {

// Whether the reader list may have changed since it was last fetched.
class ReaderChanges {
 public:
  // What Version gives while it cannot be told.
  static constexpr std::uint64_t UNKNOWN = 0;

  virtual ~ReaderChanges() = default;
  // A number that changes whenever the reader list may have changed, or UNKNOWN. A list fetched when this
  // gave v is current while it still gives v.
  virtual std::uint64_t Version() const = 0;
  // Stops telling: Version gives UNKNOWN from now on.
  virtual void Stop() = 0;
};

// Tells whether the reader list may have changed since it was last fetched, without asking the service on
// every card read: a thread of its own waits on a context of its own for the service's reader-count
// notification. A card read then lists the readers only after a change, saving one round trip to the
// daemon per read.
//
// A notification counts readers only, so a reader swapped for another between two waits goes unseen; the
// caller treats a failed connect to a reader of the kept list as a sign to list again.
class ReaderListWatch final : public ReaderChanges {
 public:
  // How long one wait lasts: a stop that comes before the wait has begun, which no cancel can reach, is
  // seen at the latest this long after.
  static constexpr std::chrono::milliseconds WAIT_SLICE{1000};
  // How long the watch rests after the service failed it (the daemon stopped, say) before trying again.
  static constexpr std::chrono::milliseconds RETRY_AFTER{500};

  // Starts watching; `service` must tell reader changes and outlive the watch.
  explicit ReaderListWatch(pcsc::Service& service);
  ~ReaderListWatch() override;
  ReaderListWatch(const ReaderListWatch&) = delete;
  ReaderListWatch& operator=(const ReaderListWatch&) = delete;

  // UNKNOWN while starting, and while the service fails the watch.
  std::uint64_t Version() const override;
  // Stops the thread and releases its context; also done on destruction.
  void Stop() override;

 private:
  void Run();
  // One context's life: waits for changes until the service fails it or the watch stops.
  void WatchOn(pcsc::ContextHandle context);
  void NoteChange(bool watching);

  pcsc::Service& service_;
  std::atomic<std::uint64_t> version_ = UNKNOWN;  // moves on from UNKNOWN before the watch tells anything
  std::atomic<bool> watching_ = false;            // the count is known and a wait will notice any change of it

  std::mutex mutex_;  // guards the two below, so that Stop never cancels a context already released
  std::optional<pcsc::ContextHandle> context_;
  bool stopping_ = false;
  std::condition_variable rested_;  // wakes the rest after a failure when the watch stops

  std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace extension::card_reader
