#pragma once

#include <memory>
#include <string>

#include "extension/api/error.h"
#include "extension/logger/logger.h"

namespace extension::service_host {

// The service's identity as the service manager knows it.
struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string description;
};

class Service;

// The callbacks a service framework calls from its control task.
class Interface {
 public:
  virtual ~Interface() = default;
  // Called when the service starts; must return at once, the service counts as running only afterwards.
  virtual api::Status Start(Service& service) = 0;
  // Called on a stop request or system shutdown; the framework's Run returns afterwards.
  virtual api::Status Stop(Service& service) = 0;
};

// A service created by the framework.
class Service {
 public:
  virtual ~Service() = default;
  // Where the framework's own failures are to be logged (logger::Logger::SetErrorSink): the system's service
  // log, or standard error when run interactively; nullptr when they belong with the agent's other lines.
  virtual api::Result<std::unique_ptr<logger::Sink>> ErrorSink() = 0;
  // Calls Start, blocks until a stop request (or interrupt), calls Stop and returns.
  virtual api::Status Run() = 0;
};

// Creates services from callbacks and an identity.
class Framework {
 public:
  virtual ~Framework() = default;
  virtual api::Result<std::unique_ptr<Service>> New(Interface& callbacks, const ServiceConfig& config) = 0;
};

}  // namespace extension::service_host
