#include <memory>

#include "extension/api/clock.h"
#include "extension/scanner/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  // One clock for every timer and deadline of the agent.
  const auto clock = std::make_shared<extension::api::SteadyClock>();
  return extension::starter::RunConsole(std::make_shared<extension::scanner::BarcodeScannerHandler>(clock), clock,
                                        {argv, argv + argc});
}
