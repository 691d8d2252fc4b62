#pragma once

// Heavy: Beast types. Include only from the web front's own translation units.
#include <memory>
#include <string>

#include "extension/api/clock.h"
#include "extension/api/handler.h"
#include "extension/model/agent_status.h"
#include "extension/webserver/page_access.h"
#include "extension/webserver/stream.h"

namespace extension::webserver {

// What /status tells of the agent besides its devices, fixed at start.
struct AgentFacts {
  std::string application;  // the banner's name
  std::string version;
  std::string program;  // the program's file name without folder or ".exe"
  bool push = false;    // serves the push channel rather than the polling endpoints
  bool tls = false;
};

// GET /status, in both modes: which agent answers and how its devices are, for IT's scripts and people at the
// desk. Asks only the handler's GetStatus, which touches no card and waits for no read in progress, so the
// answer never carries a patient's data and never waits behind a card read.
class StatusEndpoint {
 public:
  // Uptime counts from now on `clock`. The handler and the clock are the program's, borrowed: both outlive
  // the endpoint.
  StatusEndpoint(api::Handler& handler, AgentFacts facts, PageAccess access, api::Clock& clock);

  // The answer under the same page rules as the polling endpoints (Host, Origin, CORS preflight).
  Response Answer(const Request& request) const;
  // The answer alone, for a caller that applied the page rules already.
  Response Report(const Request& request) const;
  // What the agent says now.
  model::AgentStatus Collect() const;
  // As the device's calls may.
  bool MayBlock() const { return handler_.CallsMayBlock(); }

 private:
  api::Handler& handler_;
  AgentFacts facts_;
  PageAccess access_;
  api::Clock& clock_;
  api::Clock::TimePoint started_;
};

}  // namespace extension::webserver
