#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/config/config_reader.h"
#include "extension/configure/services.h"

namespace extension::configure {

// What the installer's custom actions decide, kept apart from the MSI, registry and service-manager calls that
// carry it out, so that every decision runs (and is tested) on any system. The properties are the install's
// public properties by name; a property the command line leaves out is empty text.
using InstallProperties = std::map<std::string, std::string, std::less<>>;

// clinic_agent_configure's option for each install property.
struct InstallOption {
  std::string_view option;
  std::string_view property;
};
inline constexpr InstallOption INSTALL_OPTIONS[] = {
    {"--service", "SERVICE"},
    {"--port", "PORT"},
    {"--listen-address", "LISTEN_ADDRESS"},
    {"--allowed-hosts", "ALLOWED_HOSTS"},
    {"--mode", "MODE"},
    {"--serial-port", "SERIAL_PORT"},
    {"--card-reader", "CARD_READER"},
    {"--use-ssl", "USE_SSL"},
    {"--cert-file", "CERT_FILE"},
    {"--key-file", "KEY_FILE"},
    {"--log-dir", "LOG_DIR"},
    {"--browser-origin", "BROWSER_ORIGIN"},
};

// The choices an install remembers (under CHOICES_KEY) for later installs whose properties leave them out: an
// upgrade run without properties keeps the site's service, start and browser policy.
inline constexpr std::string_view REMEMBERED_CHOICES[] = {"SERVICE", "AUTOSTART", "BROWSER_ORIGIN"};

// Every property CheckConfiguration reads.
std::vector<std::string> CheckedProperties();

// The remembered choices' values for this install: each as the command line gives it, else as the last install
// remembered it, else its default (the card service, started automatically).
InstallProperties RecallChoices(const InstallProperties& given, const InstallProperties& remembered);

// A message of clinic_agent_configure in the install's terms: the properties' names for its options, outside
// the quoted values it cites, and without the program's name in front.
std::string InPropertyNames(std::string_view message);

// A deferred action's data, its arguments one a line (no property can hold a line break), and back.
std::string JoinActionData(const std::vector<std::string>& parts);
std::vector<std::string> SplitActionData(const std::string& text);

// A folder property (which ends in a backslash) as a path without it.
std::string FolderPath(std::string path);

// What CheckConfiguration leaves each deferred action, by the action's name: its CustomActionData. An action
// with empty data does nothing.
struct InstallPlan {
  std::string writeConfiguration;  // clinic_agent_configure's arguments, or empty when the site's file stays
  std::string undoConfiguration;   // the file the rollback takes away again
  std::string protectDataFolder;   // the data folder
  std::string writeBrowserPolicy;  // the browser origin, as browsers write it
  std::string enableService;       // the Windows service to start automatically, and its configuration file
  InstallProperties properties;    // the public properties changed on the way (BROWSER_ORIGIN)
  bool operator==(const InstallPlan&) const = default;
};

// clinic_agent_configure's run with `arguments` (in this process): its exit status and its error line, the
// lines it reports going to `info`.
struct ConfigureOutcome {
  int status = 0;
  std::string error;
};
using ConfigureRunner = std::function<ConfigureOutcome(const std::vector<std::string>& arguments)>;
ConfigureOutcome RunConfigureTool(const std::vector<std::string>& arguments,
                                  const std::function<void(const std::string&)>& info);

// CheckConfiguration's decision: every property checked by the agent's own rules (through `configure`, with
// --check), the one clear line that stops the install when one is wrong, or what the deferred actions do.
// `info` gets the lines for the install's log.
std::expected<InstallPlan, std::string> PlanInstall(const InstallProperties& properties,
                                                    const ConfigureRunner& configure,
                                                    const std::function<void(const std::string&)>& info);

// Why the service on `file` may not have started, for the log, given its file as the agent reads it: the agent
// writes its reason into its log file, which the service manager's state does not show.
std::string WhereToLook(const api::Result<model::config::Config>& config);

}  // namespace extension::configure
