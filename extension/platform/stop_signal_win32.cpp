#include <windows.h>

#include <atomic>

#include "extension/platform/handle.h"
#include "extension/platform/stop_signal.h"

namespace extension::platform {

// Both events are manual-reset: a stop is seen however late the waiting side looks.
struct StopSignal::State {
  Win32Handle requested;
  Win32Handle finished;
  bool watchesConsole = false;
};

namespace {

// The console calls its handler on a thread of its own with no context, so the watching signal is found here.
std::atomic<StopSignal::State*> consoleWatcher{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  StopSignal::State* state = consoleWatcher.load();
  if (!state) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: SetEvent(state->requested.Get()); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns, so the stop must be over by then.
      SetEvent(state->requested.Get());
      WaitForSingleObject(state->finished.Get(), INFINITE);
      return TRUE;
    default: return FALSE;
  }
}

std::unexpected<api::Error> Failed(std::string step) {
  return std::unexpected(api::SystemCallError(std::move(step), static_cast<int>(GetLastError())));
}

}  // namespace

api::Result<StopSignal> StopSignal::WatchRequests() {
  auto state = std::make_unique<State>();
  state->requested = Win32Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->requested.IsOpen()) return Failed("create an event");
  state->finished = Win32Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->finished.IsOpen()) return Failed("create an event");
  return StopSignal(std::move(state));
}

api::Result<StopSignal> StopSignal::WatchSignals() {
  auto signal = WatchRequests();
  if (!signal) return signal;
  consoleWatcher.store(signal->state_.get());
  if (!SetConsoleCtrlHandler(&OnConsoleEvent, TRUE)) {
    auto failure = Failed("watch the console's interrupt");
    consoleWatcher.store(nullptr);
    return failure;
  }
  signal->state_->watchesConsole = true;
  return signal;
}

StopSignal::StopSignal(std::unique_ptr<State> state) : state_(std::move(state)) {}
StopSignal::StopSignal(StopSignal&&) noexcept = default;

StopSignal& StopSignal::operator=(StopSignal&& other) noexcept {
  if (this != &other) {
    StopSignal old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSignal::~StopSignal() {
  if (!state_) return;
  Finished();
  if (state_->watchesConsole) {
    SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
    consoleWatcher.store(nullptr);
  }
}

void StopSignal::Request() { SetEvent(state_->requested.Get()); }

void StopSignal::Wait() { WaitForSingleObject(state_->requested.Get(), INFINITE); }

void StopSignal::Finished() { SetEvent(state_->finished.Get()); }

}  // namespace extension::platform
