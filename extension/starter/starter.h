#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extension/api/handler.h"
#include "extension/logger/logger.h"

namespace extension::starter {

// The console programs' life: runs the start-up sequence, serves until an interrupt or termination signal,
// then stops serving and releases the device. Gives the exit status: 0 after a stop, else that of the
// start-up failure. Everything the program logs goes to `log`.
int Run(logger::Logger& log, std::shared_ptr<api::Handler> handler, const std::vector<std::string>& arguments);

}  // namespace extension::starter
