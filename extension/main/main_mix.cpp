#include <memory>

#include "extension/api/clock.h"
#include "extension/logger/logger.h"
#include "extension/mix/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  // One clock for every timer, deadline and dated line of the agent.
  const auto clock = std::make_shared<extension::api::SteadyClock>();
  extension::logger::Logger log(nullptr, clock);  // first made, last gone: everything the program runs logs to it
  return extension::starter::RunConsole(log, std::make_shared<extension::mix::MixScannerHandler>(log, clock), clock,
                                        {argv, argv + argc});
}
