#include <memory>

#include "extension/api/clock.h"
#include "extension/card_reader/handler.h"
#include "extension/logger/logger.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  // One clock for every timer, deadline and dated line of the agent.
  const auto clock = std::make_shared<extension::api::SteadyClock>();
  extension::logger::Logger log(nullptr, clock);  // first made, last gone: everything the program runs logs to it
  const extension::service_host::ServiceConfig config{"Card reader extencion", "Card reader extencion",
                                                      "Card reader extencion"};
  return extension::starter::RunService(log, config, std::make_shared<extension::card_reader::CardReaderHandler>(log),
                                        clock, {argv, argv + argc});
}
