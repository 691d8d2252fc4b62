#pragma once

#include <string_view>

#include "extension/service_host/framework.h"

namespace extension::service_host {

// The service framework of a Linux workstation. A service runs like an interactive program: Start, then wait
// for the interrupt or termination signal, then Stop. Under systemd (NOTIFY_SOCKET set) it reports
// "READY=1" once Start has returned and "STOPPING=1" on a stop request. Its own failures are logged with the
// agent's lines, on standard error (which systemd puts in the journal) unless the configuration named a log
// file.
class SystemdFramework final : public Framework {
 public:
  api::Result<std::unique_ptr<Service>> New(Interface& callbacks, const ServiceConfig& config) override;
};

// Sends one state message to the service manager's notify socket; nothing when `socketPath` is empty.
// A path starting with '@' names an abstract socket.
api::Status Notify(std::string_view socketPath, std::string_view state);

}  // namespace extension::service_host
