#include <memory>
#include <string>

#include "extension/api/clock.h"
#include "extension/configure/services.h"
#include "extension/logger/logger.h"
#include "extension/mix/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  // One clock for every timer, deadline and dated line of the agent.
  const auto clock = std::make_shared<extension::api::SteadyClock>();
  extension::logger::Logger log(nullptr, clock);  // first made, last gone: everything the program runs logs to it
  // The Windows service's name, display name and description, as the installer registers it.
  const std::string name(extension::configure::NamesOf(extension::configure::Service::BOTH)->windowsName);
  const extension::service_host::ServiceConfig config{name, name, name};
  return extension::starter::RunService(log, config, std::make_shared<extension::mix::MixScannerHandler>(log, clock),
                                        clock, {argv, argv + argc});
}
