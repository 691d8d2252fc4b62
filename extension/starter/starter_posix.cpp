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

int Run(logger::Logger& log, std::shared_ptr<api::Handler> handler, const std::vector<std::string>& arguments) {
  const sigset_t stopSignals = BlockStopSignals();
  auto agent = initializer::StartAgent(log, std::move(handler), arguments);
  if (!agent) return agent.error();
  WaitForSignal(stopSignals);
  (*agent)->Stop();
  return 0;
}

}  // namespace extension::starter
