#pragma once

#include "extension/service_host/framework.h"

namespace extension::service_host {

#ifdef _WIN32

// The service framework of a Windows workstation, over the service control manager. Run connects the process
// to the manager under the config's Name and hands it the service's lifecycle: starting, running (accepting
// stop and shutdown requests), stopping, stopped, with the callbacks in between. When the manager is not the
// process's parent (started from a console or the desktop), Run falls back to Start, the console's interrupt,
// Stop. Only one service can run per process, since the manager calls back through plain functions.
//
// The error sink writes to the event log with Name as the source when the process has no console, which is how
// the manager starts services, and to standard error otherwise.
class ScmFramework final : public Framework {
 public:
  api::Result<std::unique_ptr<Service>> New(Interface& callbacks, const ServiceConfig& config) override;
};

#endif  // _WIN32

}  // namespace extension::service_host
