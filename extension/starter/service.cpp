#include "extension/starter/starter.h"

#include "extension/logger/logger.h"
#include "extension/service_host/agent_service.h"
#ifdef _WIN32
#include "extension/service_host/scm_framework.h"
#else
#include "extension/service_host/systemd_framework.h"
#endif

namespace extension::starter {
namespace {

#ifdef _WIN32
using PlatformFramework = service_host::ScmFramework;
#else
using PlatformFramework = service_host::SystemdFramework;
#endif

constexpr int SERVICE_FAILED = 1;

}  // namespace

int RunService(const service_host::ServiceConfig& config, const std::shared_ptr<api::Handler>& handler,
               const std::shared_ptr<api::Clock>& clock, const std::vector<std::string>& arguments,
               service_host::Framework& framework) {
  service_host::AgentService callbacks(
      [handler, clock, arguments] { return initializer::StartAgent(handler, clock, arguments); });
  auto service = framework.New(callbacks, config);
  if (!service) {
    logger::Print(service.error().text);
    return SERVICE_FAILED;
  }
  auto serviceLogger = (*service)->GetLogger();
  if (!serviceLogger) {
    logger::Print(serviceLogger.error().text);
    return SERVICE_FAILED;
  }
  const auto ran = (*service)->Run();
  if (const int status = callbacks.StartFailure(); status != 0) return status;
  if (!ran) {
    (void)(*serviceLogger)->Error(ran.error().text);
    return SERVICE_FAILED;
  }
  return 0;
}

int RunService(const service_host::ServiceConfig& config, const std::shared_ptr<api::Handler>& handler,
               const std::shared_ptr<api::Clock>& clock, const std::vector<std::string>& arguments) {
  PlatformFramework framework;
  return RunService(config, handler, clock, arguments, framework);
}

}  // namespace extension::starter
