#pragma once

#include <functional>
#include <mutex>

namespace extension::initializer {

// Carries the device's word that it may have something new (api::Handler::SetChangeListener) to the web
// front. The device is told where to call before it is prepared, the web front starts after that and stops
// before the device does: the relay is what the device holds throughout, and whom it reaches changes.
class ChangeRelay {
 public:
  // Passes the call on to the listener set now, if any.
  void Notify() {
    std::lock_guard lock(mutex_);
    if (listener_) listener_();
  }
  // Sets the listener; an empty one ends the passing on. Returns only once a call in progress is over, so
  // that what the old listener refers to may go as soon as it returns.
  void Listen(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

 private:
  std::mutex mutex_;  // guards listener_, and is held through each call for Listen's sake
  std::function<void()> listener_;
};

}  // namespace extension::initializer
