#include <memory>

#include "extension/api/clock.h"
#include "extension/card_reader/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  // One clock for every timer and deadline of the agent.
  const auto clock = std::make_shared<extension::api::SteadyClock>();
  return extension::starter::RunConsole(std::make_shared<extension::card_reader::CardReaderHandler>(), clock,
                                        {argv, argv + argc});
}
