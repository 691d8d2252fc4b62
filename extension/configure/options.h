#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "extension/configure/services.h"

namespace extension::configure {

// What the command line asks for, each value as written (checked later, by Check). An empty value counts as
// an option left out, so an installer may pass every property it has, set or not.
struct Options {
  std::string confDir;
  Service service = Service::CARD;
  std::optional<std::string> port;
  std::string listenAddress;
  std::string allowedHosts;
  std::string mode;
  std::string serialPort;
  std::string cardReader;
  std::string useSsl;
  std::string certFile;
  std::string keyFile;
  std::string logDir;
  bool keepExisting = false;
  bool check = false;
  bool enable = false;
  bool help = false;
  std::string browserOrigin;
  std::string policyDir;

  bool operator==(const Options&) const = default;
};

// A command line or a value that cannot be used: exit status 2, with `message` as the one line on standard error.
struct UsageError {
  std::string message;
  bool operator==(const UsageError&) const = default;
};

// Reads the arguments after the program name: "--name value" or "--name=value"; the flags take no value.
std::expected<Options, UsageError> ParseArguments(const std::vector<std::string>& arguments);

// The option list, for --help.
std::string UsageText();

// The file, unit and log names of each service.
const char* ServiceName(Service service);  // "card", as on the command line
const char* ConfigFileName(Service service);
const char* UnitName(Service service);

}  // namespace extension::configure
