#include "extension/starter/starter.h"

#include "extension/logger/logger.h"
#include "extension/platform/process.h"
#include "extension/service_host/agent_service.h"
#ifdef _WIN32
#include "extension/service_host/scm_framework.h"
#else
#include "extension/service_host/systemd_framework.h"
#endif

namespace extension::starter {
namespace {

constexpr int SERVICE_FAILED = 1;

}  // namespace

int RunService(logger::Logger& log, const service_host::ServiceConfig& config, api::Handler& handler, api::Clock& clock,
               const std::vector<std::string>& arguments, service_host::Framework& framework) {
  service_host::AgentService callbacks(
      [&log, &handler, &clock, arguments] { return initializer::StartAgent(log, handler, clock, arguments); });
  auto service = framework.New(callbacks, config);
  if (!service) {
    log.Print(service.error().text);
    return SERVICE_FAILED;
  }
  auto errorSink = (*service)->ErrorSink();
  if (!errorSink) {
    log.Print(errorSink.error().text);
    return SERVICE_FAILED;
  }
  log.SetErrorSink(std::move(*errorSink));
  const auto ran = (*service)->Run();
  if (const int status = callbacks.StartFailure(); status != 0) return status;
  if (!ran) log.Error(ran.error().text);
  const int status = ran ? 0 : SERVICE_FAILED;
  // A device call still running may use the handler: the process ends here, before `main` destroys it.
  if (callbacks.LeftDeviceCallRunning()) platform::EndProcess(status);
  return status;
}

int RunService(logger::Logger& log, const service_host::ServiceConfig& config, api::Handler& handler, api::Clock& clock,
               const std::vector<std::string>& arguments) {
#ifdef _WIN32
  service_host::ScmFramework framework;
#else
  service_host::SystemdFramework framework;
#endif
  return RunService(log, config, handler, clock, arguments, framework);
}

service_host::ServiceConfig ServiceConfigOf(configure::Service which) {
  const std::string name(configure::NamesOf(which)->windowsName);
  return {name, name, name};
}

}  // namespace extension::starter
