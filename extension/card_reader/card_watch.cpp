#include "extension/card_reader/card_watch.h"

#include <algorithm>
#include <map>

namespace extension::card_reader {
namespace {

constexpr std::uint32_t UNKNOWN_READER = 0x80100009;

// What of a reader's state the pages care for: a card there or not, the reader there or not, and the count of
// cards put in and taken out (upper 16 bits), which tells a card swapped between two waits. Not whether the
// card is in use: the agent's own reads change that.
std::uint32_t Seen(std::uint32_t state) {
  return state &
         (0xFFFF0000U | pcsc::STATE_PRESENT | pcsc::STATE_EMPTY | pcsc::STATE_UNKNOWN | pcsc::STATE_UNAVAILABLE);
}

bool IsPnp(const pcsc::ReaderState& state) { return state.reader == pcsc::PNP_NOTIFICATION; }

}  // namespace

struct CardWatch::State {
  std::shared_ptr<pcsc::Service> service;
  std::function<void(const std::vector<std::string>&)> onReaders;
  std::function<void()> onChange;
  Timings timings;

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;                       // guarded by mutex
  bool ended = false;                          // guarded by mutex: the thread is done with everything
  std::optional<pcsc::ContextHandle> context;  // guarded by mutex: the watch's context while established

  bool Stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Sleeps for `time` unless the watch stops meanwhile; false when it stops.
  bool Pause(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, time, [this] { return stopping; });
  }

  void Run() {
    std::optional<std::vector<std::string>> known;  // the last list taken, across contexts
    bool pnp = true;                                // until the library shows it has no such pseudo-reader
    bool again = false;                             // a context after one that failed
    while (!Stopping()) {
      const auto established = service->EstablishContext();
      if (established) {
        {
          std::lock_guard lock(mutex);
          context = *established;
        }
        WatchOn(*established, known, pnp, again);
        again = true;
        {
          std::lock_guard lock(mutex);
          context.reset();
        }
        service->Release(*established);
      }
      if (!Pause(timings.retry)) break;
    }
    std::lock_guard lock(mutex);
    ended = true;
    wake.notify_all();
  }

  // The readers now, the change told when the list differs from the one known; none when the service fails.
  std::optional<std::vector<std::string>> List(pcsc::ContextHandle context,
                                               std::optional<std::vector<std::string>>& known, bool& changed) {
    auto names = service->ListReaders(context);
    if (!names && pcsc::ResultCode(names.error()) == pcsc::NO_READERS_AVAILABLE) names.emplace();
    if (!names) return std::nullopt;
    if (known != *names) {
      changed = changed || known.has_value();  // the first list is no change
      known = *names;
      onReaders(*names);
    }
    return *names;
  }

  // The states to wait on for `names`: those already known keep what is known of them, new ones start unaware.
  static std::vector<pcsc::ReaderState> StatesFor(const std::vector<std::string>& names, bool pnp,
                                                  const std::vector<pcsc::ReaderState>& before) {
    std::map<std::string, std::uint32_t> knownStates;
    for (const auto& state : before) knownStates[state.reader] = state.currentState;
    std::vector<pcsc::ReaderState> states;
    for (const auto& name : names) states.push_back({.reader = name, .currentState = knownStates[name]});
    if (pnp) {
      const std::string pnpName(pcsc::PNP_NOTIFICATION);
      states.push_back({.reader = pnpName, .currentState = knownStates[pnpName]});
    }
    return states;
  }

  // Waits on `context` until it fails or the watch stops.
  // After a failure (`again`), cards may have come or gone while the service was out of reach: that is told.
  void WatchOn(pcsc::ContextHandle context, std::optional<std::vector<std::string>>& known, bool& pnp, bool again) {
    bool changed = again;
    auto names = List(context, known, changed);
    if (!names) return;
    auto states = StatesFor(*names, pnp, {});
    if (changed) onChange();
    while (!Stopping()) {
      changed = false;
      bool relist = false;
      if (states.empty()) {
        if (!Pause(timings.waitWithoutPnp)) return;
        relist = true;
      } else {
        const auto waited = service->GetStatusChange(context, states, pnp ? timings.wait : timings.waitWithoutPnp);
        if (Stopping()) return;
        if (waited) {
          relist = TakeEvents(states, changed, pnp);
        } else {
          const auto code = pcsc::ResultCode(waited.error());
          if (code == pcsc::CANCELLED) continue;  // a list needed the table: wait again
          if (code == pcsc::TIMEOUT) {
            relist = !pnp;
          } else if (code == UNKNOWN_READER) {
            relist = true;  // a reader went between the list and the wait
          } else {
            return;  // the service failed: a new context after a pause
          }
        }
      }
      if (relist) {
        names = List(context, known, changed);
        if (!names) return;
        states = StatesFor(*names, pnp, states);
      }
      if (changed) onChange();
    }
  }

  // Takes what the wait reported as known; true when the reader list must be taken again.
  static bool TakeEvents(std::vector<pcsc::ReaderState>& states, bool& changed, bool& pnp) {
    bool relist = false;
    for (auto& state : states) {
      const bool baseline = state.currentState == pcsc::STATE_UNAWARE;
      if (IsPnp(state)) {
        if (state.eventState & pcsc::STATE_UNKNOWN) {
          pnp = false;  // this library has no such pseudo-reader: lists at intervals instead
          relist = true;
        } else if (!baseline && (state.eventState & pcsc::STATE_CHANGED)) {
          relist = true;
        }
      } else {
        if (!baseline && Seen(state.eventState) != Seen(state.currentState)) changed = true;
        if (state.eventState & pcsc::STATE_UNKNOWN) relist = true;  // the reader is gone
      }
      state.currentState = state.eventState & ~pcsc::STATE_CHANGED;
    }
    if (!pnp) std::erase_if(states, IsPnp);
    return relist;
  }
};

CardWatch::CardWatch(std::shared_ptr<pcsc::Service> service,
                     std::function<void(const std::vector<std::string>&)> onReaders, std::function<void()> onChange,
                     Timings timings)
    : state_(std::make_shared<State>()), timings_(timings) {
  state_->service = std::move(service);
  state_->onReaders = std::move(onReaders);
  state_->onChange = std::move(onChange);
  state_->timings = timings;
}

CardWatch::~CardWatch() { Stop(); }

void CardWatch::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([state = state_] { state->Run(); });
}

void CardWatch::Stop() {
  if (!thread_.joinable()) return;
  const auto deadline = std::chrono::steady_clock::now() + timings_.stopBound;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  while (!state_->ended && std::chrono::steady_clock::now() < deadline) {
    // Under the lock, so the context is never one the thread has released meanwhile.
    if (state_->context) state_->service->Cancel(*state_->context);
    state_->wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return state_->ended; });
  }
  const bool ended = state_->ended;
  lock.unlock();
  // A thread the library holds past the bound owns its state and ends with the process.
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace extension::card_reader
