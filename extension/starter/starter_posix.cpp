#include "extension/starter/starter.h"

#include <pthread.h>
#include <signal.h>

#include "extension/initializer/initializer.h"

namespace extension::starter {
namespace {

// Blocked before any thread starts, so that every thread inherits the mask and the stop signals can only be
// taken by the wait below; otherwise one could end the process from another thread before the stop ran.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void WaitForSignal(const sigset_t& signals) {
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
}

}  // namespace

int Run(std::shared_ptr<api::Handler> handler, std::shared_ptr<api::Clock> clock,
        const std::vector<std::string>& arguments) {
  const sigset_t stopSignals = BlockStopSignals();
  auto agent = initializer::StartAgent(std::move(handler), std::move(clock), arguments);
  if (!agent) return agent.error();
  WaitForSignal(stopSignals);
  (*agent)->Stop();
  return 0;
}

}  // namespace extension::starter
