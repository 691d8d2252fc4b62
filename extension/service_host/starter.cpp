#include "extension/service_host/starter.h"

#include "extension/service_host/agent_service.h"
#ifdef _WIN32
#include "extension/service_host/scm_framework.h"
#else
#include "extension/service_host/systemd_framework.h"
#endif

namespace extension::service_host {
namespace {

constexpr int SERVICE_FAILED = 1;

}  // namespace

int Run(logger::Logger& log, const ServiceConfig& config, const std::shared_ptr<api::Handler>& handler,
        const std::vector<std::string>& arguments, Framework& framework) {
  AgentService callbacks([&log, handler, arguments] { return initializer::StartAgent(log, handler, arguments); });
  auto service = framework.New(callbacks, config);
  if (!service) {
    log.Print(service.error().text);
    return SERVICE_FAILED;
  }
  auto serviceLogger = (*service)->GetLogger();
  if (!serviceLogger) {
    log.Print(serviceLogger.error().text);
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

int Run(logger::Logger& log, const ServiceConfig& config, const std::shared_ptr<api::Handler>& handler,
        const std::vector<std::string>& arguments) {
#ifdef _WIN32
  ScmFramework framework;
#else
  SystemdFramework framework(log);
#endif
  return Run(log, config, handler, arguments, framework);
}

}  // namespace extension::service_host
