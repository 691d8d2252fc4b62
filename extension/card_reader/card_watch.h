#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader {

// Notices by itself a card put in or taken out of any listed reader and a reader that comes or goes, with
// PC/SC's status-change wait on a context and a thread of its own. It never connects to a card, so a card in
// use is never disturbed. With nothing happening it sleeps in long waits (the pseudo-reader of reader-list
// changes wakes it when a reader comes or goes; a library without one is asked again at a shorter interval).
class CardWatch {
 public:
  struct Timings {
    std::chrono::milliseconds wait{60'000};          // one status-change wait, the pseudo-reader included
    std::chrono::milliseconds waitWithoutPnp{2000};  // one wait where readers coming are seen only by a new list
    std::chrono::milliseconds retry{2000};           // after the service failed (the daemon gone, say)
    std::chrono::milliseconds stopBound{500};        // how long Stop waits for the thread to end
  };

  // `onReaders` is told every reader list the watch takes, `onChange` each change; both from the watch's
  // thread, with none of its locks held.
  CardWatch(std::shared_ptr<pcsc::Service> service, std::function<void(const std::vector<std::string>&)> onReaders,
            std::function<void()> onChange, Timings timings);
  CardWatch(std::shared_ptr<pcsc::Service> service, std::function<void(const std::vector<std::string>&)> onReaders,
            std::function<void()> onChange)
      : CardWatch(std::move(service), std::move(onReaders), std::move(onChange), Timings{}) {}
  // Stops.
  ~CardWatch();
  CardWatch(const CardWatch&) = delete;
  CardWatch& operator=(const CardWatch&) = delete;

  void Start();
  // Ends the watch: its wait cancelled (again and again, as a cancel can come just before the wait), the
  // thread joined; left to the process's end when the library holds it past the bound. From any thread but
  // one at a time (the stop's Cancel, then Destroy); later calls do nothing.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  Timings timings_;
};

}  // namespace extension::card_reader
