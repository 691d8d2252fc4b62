#include "extension/api/clock.h"
#include "extension/configure/services.h"
#include "extension/logger/logger.h"
#include "extension/scanner/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  // The clock, the log and the handler belong to main for the whole run, and everything else borrows them:
  // one clock for every timer, deadline and dated line of the agent, then the log, which outlives the
  // handler since everything the program runs logs to it.
  extension::api::SteadyClock clock;
  extension::logger::Logger log(nullptr, clock);
  extension::scanner::BarcodeScannerHandler handler(log, clock);
  const auto config = extension::starter::ServiceConfigOf(extension::configure::Service::SCANNER);
  return extension::starter::RunService(log, config, handler, clock, {argv, argv + argc});
}
