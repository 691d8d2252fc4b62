#pragma once

#include <cstdint>
#include <filesystem>

#include "extension/api/error.h"
#include "extension/configure/options.h"

namespace extension::configure {

// Makes `service` the agent service that runs: stops and disables each other agent service whose
// configuration takes the same port, then enables `service` and starts it, or restarts
// it when it runs, so that it reads its new file. systemd only.
api::Status EnableService(Service service, std::int32_t port, const std::filesystem::path& confDir);

}  // namespace extension::configure
