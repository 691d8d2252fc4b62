#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "extension/api/handler.h"
#include "extension/windows_service/framework.h"

namespace extension::windows_service {

// The service's callbacks: Start launches the start-up sequence in a task of its own, Stop calls the
// handler's Destroy. Nothing stops the web server: it ends with the process once the framework returns.
class program final : public Interface {
 public:
  // `run` is the body of the start-up task (the start-up sequence with `handler`).
  program(std::shared_ptr<api::Handler> handler, std::function<void()> run);

  api::Status Start(Service& service) override;
  api::Status Stop(Service& service) override;

 private:
  std::shared_ptr<api::Handler> handler;
  std::function<void()> run;
  std::once_flag destroyed;  // a second stop request must not release the device twice
};

}  // namespace extension::windows_service
