#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "extension/api/clock.h"
#include "extension/api/handler.h"
#include "extension/logger/logger.h"

namespace extension::initializer {

// The version every program writes in its banner: the project's version in CMake, the one place it is set.
inline constexpr const char* VERSION = EXTENSION_VERSION;
// The name every program gives itself in its banner and its /status answer.
inline constexpr const char* APPLICATION = "Tavro client extension";

// A program serving: what the start-up sequence leaves running until the program stops.
class Agent {
 public:
  virtual ~Agent() = default;
  // Stops serving (no new connection, every connection and page closed, the I/O threads joined), cuts short
  // what the device is doing (the handler's Cancel), waits a moment for the device calls in progress, then
  // releases the device with the handler's Destroy: within 2 seconds whatever the device does. False when a
  // device call was still held inside the device's library: the agent is then left as it is, and the program
  // must end without waiting for that call (see platform::EndProcess). Once; later calls give true.
  virtual bool Stop() = 0;
};

// The start-up sequence shared by all five programs: reads the command line (`arguments` starts with the
// program name) and the configuration it names, points `log` at its destination, logs the banner and the
// configuration, prepares the handler and starts the web front, which logs to `log` as well: it must outlive
// the agent. On failure the reason has been written (the command line's to standard error, the others
// through `log`) and the exit status is given: 2 for the command line, 1 for the rest. `clock` is the
// agent's one clock, the handler's too: the log file's rotation and the web front keep time on it. The
// handler and the clock belong to the program's entry, which keeps them for the whole run: the agent and the
// log's file borrow them, so both must outlive the agent and `log`'s sinks.
std::expected<std::unique_ptr<Agent>, int> StartAgent(logger::Logger& log, api::Handler& handler, api::Clock& clock,
                                                      const std::vector<std::string>& arguments);

}  // namespace extension::initializer
