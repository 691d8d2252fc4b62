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
  // A second stop request finds the device released and does nothing.
  if (agent_ && !agent_->Stop()) leftDeviceCallRunning_ = true;
  return {};
}

bool AgentService::LeftDeviceCallRunning() {
  std::lock_guard lock(mutex_);
  return leftDeviceCallRunning_;
}

int AgentService::StartFailure() {
  std::lock_guard lock(mutex_);
  return startFailure_;
}

}  // namespace extension::service_host
