#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extension/api/handler.h"
#include "extension/windows_service/framework.h"

namespace extension::windows_service {

// Runs the start-up sequence with `handler` as the service `config` under `framework`, and returns when the
// service has stopped. A framework that cannot create the service or give its logger ends the process with
// a fatal line (status 1).
void Start(const ServiceConfig& config, const std::shared_ptr<api::Handler>& handler,
           const std::vector<std::string>& arguments, Framework& framework);

// The same under this platform's framework.
void Start(const ServiceConfig& config, const std::shared_ptr<api::Handler>& handler,
           const std::vector<std::string>& arguments);

}  // namespace extension::windows_service
