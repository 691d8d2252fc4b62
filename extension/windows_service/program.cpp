#include "extension/windows_service/program.h"

#include <thread>

namespace extension::windows_service {

program::program(std::shared_ptr<api::Handler> handler, std::function<void()> run)
    : handler(std::move(handler)), run(std::move(run)) {}

api::Status program::Start(Service&) {
  // Detached: the start-up task serves until the process ends and is never joined.
  std::thread(run).detach();
  return {};
}

api::Status program::Stop(Service&) {
  std::call_once(destroyed, [this] { handler->Destroy(); });
  return {};
}

}  // namespace extension::windows_service
