#pragma once

#include <memory>

#include "extension/api/error.h"

namespace extension::platform {

// The request to stop the program, for consoles and services alike: the interrupt or termination signal on
// POSIX; on Windows the console's interrupt or break, its closing, the user's logoff or the system's
// shutdown, or Request (the service control manager's stop).
class StopSignal {
 public:
  // Takes the stop signals from now on, for Wait alone. On POSIX it must come before any thread starts: the
  // signals are blocked so that every thread inherits the mask, or one could end the process from another
  // thread before the stop ran. A failure carries GetLastError's code (Windows), its text the step.
  static api::Result<StopSignal> WatchSignals();
#ifdef _WIN32
  // Watches no console: the stop comes from Request alone. A service's process must not stop when some
  // user logs off.
  static api::Result<StopSignal> WatchRequests();
  // Asks for the stop, from any thread.
  void Request();
#endif

  StopSignal(StopSignal&&) noexcept;
  StopSignal& operator=(StopSignal&&) noexcept;
  // Finished, and the signals are no longer watched (on Windows; POSIX keeps them blocked).
  ~StopSignal();

  // Blocks until the stop is asked for; at once when it was before.
  void Wait();

  // The stop is over. On Windows the console's close, logoff and shutdown wait for it, since the system ends
  // the process as soon as they return.
  void Finished();

  // What each platform keeps, in its own file.
  struct State;

 private:
  explicit StopSignal(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace extension::platform
