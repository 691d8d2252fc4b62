#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extension/api/handler.h"
#include "extension/logger/logger.h"
#include "extension/service_host/framework.h"

namespace extension::service_host {

// Runs the start-up sequence with `handler` as the service `config` under `framework` until the service is
// stopped, and gives the exit status: 0 after a stop, that of a failed start-up, or 1 when the framework
// could not create or run the service (written to its logger, or through `log`, still on standard error,
// before there is one). The agent logs to `log`.
int Run(logger::Logger& log, const ServiceConfig& config, const std::shared_ptr<api::Handler>& handler,
        const std::vector<std::string>& arguments, Framework& framework);

// The same under this platform's framework.
int Run(logger::Logger& log, const ServiceConfig& config, const std::shared_ptr<api::Handler>& handler,
        const std::vector<std::string>& arguments);

}  // namespace extension::service_host
