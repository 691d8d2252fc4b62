#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "extension/initializer/initializer.h"
#include "extension/service_host/framework.h"

namespace extension::service_host {

// The service's callbacks: Start runs the start-up sequence and returns with the agent serving (so the
// service counts as running only once it listens); Stop stops the agent, which releases the device.
class AgentService final : public Interface {
 public:
  // Runs the start-up sequence: the running agent, or the exit status of a failure already written.
  using StartAgent = std::function<std::expected<std::unique_ptr<initializer::Agent>, int>()>;

  explicit AgentService(StartAgent start);

  // Fails when the start-up failed; its reason is in the log already.
  api::Status Start(Service& service) override;
  api::Status Stop(Service& service) override;

  // The exit status of a failed start-up, or 0.
  int StartFailure();
  // True when the stop left a device call held inside the device's library: the program must then end
  // without waiting for it.
  bool LeftDeviceCallRunning();

 private:
  StartAgent start_;
  std::mutex
      mutex_;  // guards agent_, startFailure_ and leftDeviceCallRunning_: Start and Stop may come from different tasks
  std::unique_ptr<initializer::Agent> agent_;
  int startFailure_ = 0;
  bool leftDeviceCallRunning_ = false;
};

}  // namespace extension::service_host
