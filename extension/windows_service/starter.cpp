/*
 * Runs a handler as a system service: the caller's framework, or the one picked for the platform
 * at compile time, creates the service from the callbacks, and the calling thread then stays in
 * Run until the service ends.
 */
#include "extension/windows_service/starter.h"

#include "extension/initializer/initializer.h"
#include "extension/logger/logger.h"
#include "extension/windows_service/program.h"
#ifdef _WIN32
#include "extension/windows_service/scm_framework.h"
#else
#include "extension/windows_service/systemd_framework.h"
#endif

namespace extension::windows_service {
namespace {

#ifdef _WIN32
using PlatformFramework = ScmFramework;
#else
using PlatformFramework = SystemdFramework;
#endif

// The framework's logger, set once before the service runs; reports only a failure of the run.
std::shared_ptr<Logger> logger;

}  // namespace

void Start(const ServiceConfig& config, const std::shared_ptr<api::Handler>& handler,
           const std::vector<std::string>& arguments, Framework& framework) {
  // The lambda copies the handler pointer and the arguments, because `program` runs it in a
  // detached thread that can still be working after this function has returned and its references
  // are gone.
  program callbacks(handler, [handler, arguments] { initializer::Initializer{}.Init(handler, arguments); });
  auto service = framework.New(callbacks, config);
  if (!service) logger::Fatal(service.error().text);
  auto serviceLogger = (*service)->GetLogger();
  if (!serviceLogger) logger::Fatal(serviceLogger.error().text);
  logger = *serviceLogger;
  if (auto ran = (*service)->Run(); !ran) (void)logger->Error(ran.error().text);
}

void Start(const ServiceConfig& config, const std::shared_ptr<api::Handler>& handler,
           const std::vector<std::string>& arguments) {
  PlatformFramework framework;
  Start(config, handler, arguments, framework);
}

}  // namespace extension::windows_service
