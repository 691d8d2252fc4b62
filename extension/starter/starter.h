#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extension/api/clock.h"
#include "extension/api/handler.h"

namespace extension::starter {

// The console programs' life: runs the start-up sequence, serves until an interrupt or termination signal,
// then stops serving and releases the device. Gives the exit status: 0 after a stop, else that of the
// start-up failure. `clock` is the one the handler was made with: every part of the agent keeps time on it.
int Run(std::shared_ptr<api::Handler> handler, std::shared_ptr<api::Clock> clock,
        const std::vector<std::string>& arguments);

}  // namespace extension::starter
