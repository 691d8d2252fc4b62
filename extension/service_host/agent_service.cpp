#include "extension/service_host/agent_service.h"

namespace extension::service_host {

AgentService::AgentService(StartAgent start) : start_(std::move(start)) {}

api::Status AgentService::Start(Service&) {
  auto agent = start_();
  std::lock_guard lock(mutex_);
  if (!agent) {
    startFailure_ = agent.error();
    return api::Fail("start-up failed");
  }
  agent_ = std::move(*agent);
  return {};
}

api::Status AgentService::Stop(Service&) {
  std::lock_guard lock(mutex_);
  if (agent_) agent_->Stop();  // a second stop request finds the device released and does nothing
  return {};
}

int AgentService::StartFailure() {
  std::lock_guard lock(mutex_);
  return startFailure_;
}

}  // namespace extension::service_host
