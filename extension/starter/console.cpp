#include "extension/starter/starter.h"

#include "extension/initializer/initializer.h"
#include "extension/logger/logger.h"
#include "extension/platform/process.h"
#include "extension/platform/stop_signal.h"

namespace extension::starter {
namespace {

constexpr int NO_STOP_SIGNAL = 1;

}  // namespace

int RunConsole(logger::Logger& log, api::Handler& handler, api::Clock& clock,
               const std::vector<std::string>& arguments) {
  // Watched before the agent starts, so that an interrupt during start-up already leads to the stop.
  auto stop = platform::StopSignal::WatchSignals();
  if (!stop) {
    log.Print(stop.error().text);
    return NO_STOP_SIGNAL;
  }
  auto agent = initializer::StartAgent(log, handler, clock, arguments);
  if (!agent) return agent.error();
  stop->Wait();
  // A device call still running may use the handler: the process ends here, before `main` destroys it.
  if (!(*agent)->Stop()) platform::EndProcess(0);
  return 0;
}

}  // namespace extension::starter
