#include "extension/configure/install_plan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

#include "extension/configure/agent_file.h"
#include "extension/configure/browser_policy.h"
#include "extension/configure/configure.h"
#include "extension/configure/options.h"
#include "extension/platform/files.h"

namespace extension::configure {
namespace {

constexpr std::string_view PROGRAM_PREFIX = "clinic-agent-configure: ";
constexpr char SEPARATOR = '\n';

std::string Value(const InstallProperties& properties, std::string_view name) {
  const auto found = properties.find(name);
  return found == properties.end() ? std::string() : found->second;
}

std::string Utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

// The option that starts `message` at `at`, whole (--log-dir is not the start of a longer one), if any.
const InstallOption* OptionAt(std::string_view message, std::size_t at) {
  const auto* found = std::find_if(std::begin(INSTALL_OPTIONS), std::end(INSTALL_OPTIONS), [&](const auto& entry) {
    const auto end = at + entry.option.size();
    return message.substr(at).starts_with(entry.option) &&
           (end == message.size() || !(std::isalnum(static_cast<unsigned char>(message[end])) || message[end] == '-'));
  });
  return found == std::end(INSTALL_OPTIONS) ? nullptr : found;
}

// clinic_agent_configure's arguments for the install's properties: the data folder, the log folder (LOG_DIR,
// else the install's log folder) and every other option's property. The browser policy is the install's own
// (WriteBrowserPolicy), not the tool's.
std::expected<std::vector<std::string>, std::string> ConfigureArguments(const InstallProperties& properties,
                                                                        const std::string& confDir) {
  std::string logDir = Value(properties, "LOG_DIR");
  if (logDir.empty()) logDir = FolderPath(Value(properties, "LOGDIR"));
  std::vector<std::pair<std::string_view, std::string>> values = {{"--conf-dir", confDir}, {"--log-dir", logDir}};
  for (const auto& [option, property] : INSTALL_OPTIONS) {
    if (property != "LOG_DIR" && property != "BROWSER_ORIGIN") values.emplace_back(option, Value(properties, property));
  }
  std::vector<std::string> arguments;
  for (const auto& [option, value] : values) {
    if (value.find(SEPARATOR) != std::string::npos) {
      return std::unexpected(InPropertyNames(std::string(option) + ": a value cannot span lines"));
    }
    arguments.emplace_back(option);
    arguments.push_back(value);
  }
  return arguments;
}

// The agent would end at once on HTTPS without its certificate or key, and the install would roll back with a
// state number to show for it. Gives the file that is missing, from the site's file when it stays, else from
// the values the install writes; empty when none is (or the file cannot be read: the service's to judge).
std::string MissingTlsFileOf(bool kept, const std::string& file, const std::vector<std::string>& arguments) {
  std::optional<model::config::Config> config;
  if (kept) {
    if (auto read = config::GetConfig(file); read) config = std::move(*read);
  } else if (const auto options = ParseArguments(arguments); options) {
    if (auto built = BuildConfig(*options); built) config = std::move(*built);
  }
  return config ? MissingTlsFile(*config) : "";
}

}  // namespace

std::vector<std::string> CheckedProperties() {
  std::vector<std::string> names = {"AUTOSTART", "DATADIR", "LOGDIR"};
  for (const auto& entry : INSTALL_OPTIONS) names.emplace_back(entry.property);
  return names;
}

InstallProperties RecallChoices(const InstallProperties& given, const InstallProperties& remembered) {
  InstallProperties choices;
  for (const std::string_view name : REMEMBERED_CHOICES) {
    std::string value = Value(given, name);
    choices[std::string(name)] = value.empty() ? Value(remembered, name) : std::move(value);
  }
  if (choices["SERVICE"].empty()) choices["SERVICE"] = "card";
  if (choices["AUTOSTART"].empty()) choices["AUTOSTART"] = "1";
  return choices;
}

std::string InPropertyNames(std::string_view message) {
  if (message.starts_with(PROGRAM_PREFIX)) message.remove_prefix(PROGRAM_PREFIX.size());
  std::string text;
  bool quoted = false;
  for (std::size_t i = 0; i < message.size();) {
    if (message[i] == '\\' && quoted && i + 1 < message.size()) {
      text += message.substr(i, 2);
      i += 2;
      continue;
    }
    if (message[i] == '"') quoted = !quoted;
    if (const InstallOption* option = quoted ? nullptr : OptionAt(message, i)) {
      text += option->property;
      i += option->option.size();
      continue;
    }
    text += message[i++];
  }
  return text;
}

std::string JoinActionData(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += SEPARATOR;
    text += part;
  }
  return text;
}

std::vector<std::string> SplitActionData(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find(SEPARATOR, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string FolderPath(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

ConfigureOutcome RunConfigureTool(const std::vector<std::string>& arguments,
                                  const std::function<void(const std::string&)>& info) {
  std::ostringstream out, err;
  ConfigureOutcome outcome{Run(arguments, out, err), {}};
  std::istringstream report(out.str());
  for (std::string line; std::getline(report, line);) info(line);
  outcome.error = err.str();
  while (!outcome.error.empty() && (outcome.error.back() == '\n' || outcome.error.back() == '\r')) {
    outcome.error.pop_back();
  }
  return outcome;
}

std::expected<InstallPlan, std::string> PlanInstall(const InstallProperties& properties,
                                                    const ConfigureRunner& configure,
                                                    const std::function<void(const std::string&)>& info) {
  const std::string service = Value(properties, "SERVICE");
  const std::string autostart = Value(properties, "AUTOSTART");
  if (autostart != "0" && autostart != "1") return std::unexpected("AUTOSTART \"" + autostart + "\": not 0 or 1");
  const ServiceNames* chosen = ServiceByOption(service);
  if (chosen == nullptr && service != "none") {
    return std::unexpected("SERVICE \"" + service + "\": not card, scanner, both or none");
  }

  InstallPlan plan;
  std::string origin = Value(properties, "BROWSER_ORIGIN");
  if (!origin.empty()) {
    auto checked = CheckBrowserOrigin(origin);
    if (!checked) return std::unexpected(InPropertyNames(checked.error().message));
    origin = *checked;  // the policy gets the origin as browsers write it
    plan.properties["BROWSER_ORIGIN"] = origin;
  }

  const std::string confDir = FolderPath(Value(properties, "DATADIR"));
  auto arguments = ConfigureArguments(properties, confDir);
  if (!arguments) return std::unexpected(arguments.error());
  // The site's file, when there is one already, stays as it is and the values are not used: an upgrade need
  // not repeat them (a scanner workstation's plain upgrade would otherwise be refused for want of SERIAL_PORT).
  bool kept = false;
  std::string file;
  if (chosen != nullptr) {
    const auto path = platform::PathFromUtf8(confDir) / chosen->file;
    std::error_code ignored;
    kept = std::filesystem::exists(path, ignored);
    file = Utf8(path);
  }
  if (kept) {
    info("Keeping the site's " + file + "; the configuration properties are not used");
  } else {
    auto check = *arguments;
    check.push_back("--check");
    const ConfigureOutcome checked = configure(check);
    if (checked.status != EXIT_DONE) {
      return std::unexpected(InPropertyNames(checked.error.empty() ? "the configuration check failed" : checked.error));
    }
    arguments->push_back("--keep-existing");  // should the site make the file meanwhile
    plan.writeConfiguration = JoinActionData(*arguments);
    plan.undoConfiguration = file;  // for the rollback to take away again
  }
  // Known now, nothing is installed and the log names the missing file.
  if (autostart == "1" && chosen != nullptr) {
    if (const auto missing = MissingTlsFileOf(kept, file, *arguments); !missing.empty()) {
      return std::unexpected(std::string(chosen->windowsName) + " cannot start on " + file + ": " +
                             InPropertyNames(missing) +
                             ". Put the certificate and key there before the install, or install with "
                             "AUTOSTART=0 and start the service once they are there");
    }
  }
  plan.protectDataFolder = confDir;
  plan.writeBrowserPolicy = origin;
  // The service's name and the file it runs on, for EnableService to point to the log when the start fails.
  if (autostart == "1" && chosen != nullptr)
    plan.enableService = JoinActionData({std::string(chosen->windowsName), file});
  return plan;
}

std::string WhereToLook(const api::Result<model::config::Config>& config) {
  if (!config) return "; its configuration cannot be read: " + config.error().text;
  if (config->log.writeToFile) return "; its log " + config->log.logFilePath + " says why";
  return "; it logs to standard error, which a service keeps nowhere (LOG_DIR gives it a log file)";
}

}  // namespace extension::configure
