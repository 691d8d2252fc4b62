#pragma once

#include <string>
#include <vector>

#include "extension/api/clock.h"
#include "extension/api/handler.h"
#include "extension/configure/services.h"
#include "extension/logger/logger.h"
#include "extension/service_host/framework.h"

namespace extension::starter {

// The programs' life: the start-up sequence, serving until the stop signal, then the stop, which releases
// the device. Each gives the exit status: 0 after a stop, else that of the start-up failure. `clock` is the
// one the handler was made with: every part of the agent keeps time on it. Everything the program logs goes
// to `log`. The handler and the clock are `main`'s, made before the call and kept until it returns; the rest
// of the agent borrows them. When the stop leaves a device call running, which may still use the handler,
// the process ends inside the call (platform::EndProcess) rather than return and let `main` destroy them.

// A console program's, stopped by an interrupt or termination signal (or the console's closing).
int RunConsole(logger::Logger& log, api::Handler& handler, api::Clock& clock,
               const std::vector<std::string>& arguments);

// A service's, as `config` under `framework`; 1 also when the framework could not create or run the service
// (written to its logger, or standard error before there is one).
int RunService(logger::Logger& log, const service_host::ServiceConfig& config, api::Handler& handler, api::Clock& clock,
               const std::vector<std::string>& arguments, service_host::Framework& framework);

// The same under this platform's framework.
int RunService(logger::Logger& log, const service_host::ServiceConfig& config, api::Handler& handler, api::Clock& clock,
               const std::vector<std::string>& arguments);

// The service `which` as the installer registers it: its Windows name, also its display name and description.
service_host::ServiceConfig ServiceConfigOf(configure::Service which);

}  // namespace extension::starter
