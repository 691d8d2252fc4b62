#include <memory>

#include "extension/api/clock.h"
#include "extension/logger/logger.h"
#include "extension/scanner/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  // One clock for every timer, deadline and dated line of the agent.
  const auto clock = std::make_shared<extension::api::SteadyClock>();
  extension::logger::Logger log(nullptr, clock);  // first made, last gone: everything the program runs logs to it
  const extension::service_host::ServiceConfig config{"Barcode scanner extencion", "Barcode scanner extencion",
                                                      "Barcode scanner extencion"};
  return extension::starter::RunService(
      log, config, std::make_shared<extension::scanner::BarcodeScannerHandler>(log, clock), clock, {argv, argv + argc});
}
