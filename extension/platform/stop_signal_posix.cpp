/*
 * Turns SIGINT and SIGTERM into a stop that a thread waits for: WatchSignals blocks both and keeps
 * the set, and Wait takes a pending one from that same set, so no signal handler runs.
 */
#include <pthread.h>
#include <signal.h>

#include "extension/platform/stop_signal.h"

namespace extension::platform {

struct StopSignal::State {
  sigset_t signals;
};

api::Result<StopSignal> StopSignal::WatchSignals() {
  auto state = std::make_unique<State>();
  sigemptyset(&state->signals);
  sigaddset(&state->signals, SIGINT);
  sigaddset(&state->signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state->signals, nullptr);
  return StopSignal(std::move(state));
}

StopSignal::StopSignal(std::unique_ptr<State> state) : state_(std::move(state)) {}
StopSignal::StopSignal(StopSignal&&) noexcept = default;
StopSignal& StopSignal::operator=(StopSignal&&) noexcept = default;
StopSignal::~StopSignal() = default;

void StopSignal::Wait() {
  int signal = 0;
  // sigwait returns its error number directly; success consumes the signal, so another Wait needs
  // another one.
  while (sigwait(&state_->signals, &signal) != 0) {
  }
}

// Nothing waits for the stop to end: a signal's sender does not.
void StopSignal::Finished() {}

}  // namespace extension::platform
