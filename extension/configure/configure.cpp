#include "extension/configure/configure.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "extension/config/config_reader.h"
#include "extension/configure/agent_file.h"
#include "extension/configure/browser_policy.h"
#include "extension/configure/file_writer.h"
#include "extension/configure/options.h"
#include "extension/configure/units.h"
#include "extension/model/config/config.h"
#include "extension/platform/files.h"

namespace extension::configure {
namespace {

#ifdef _WIN32
// The installer names the folder; a default here would be a guess.
constexpr const char* DEFAULT_CONF_DIR = "";
constexpr bool WRITES_POLICY_FILES = false;  // the installer writes Chrome's and Edge's registry values
#else
constexpr const char* DEFAULT_CONF_DIR = "/etc/clinic-agent";
constexpr bool WRITES_POLICY_FILES = true;
#endif

// The services read their file as the user clinic-agent, and the file may name a TLS key: that user's group
// may read it, nobody else (the Debian package makes its own files so).
constexpr NewFileAccess AGENT_FILE_ACCESS{.mode = 0640, .group = "clinic-agent", .folderMode = 0750};
// Policies are for every browser user to read.
const NewFileAccess POLICY_FILE_ACCESS{.mode = 0644, .group = "", .folderMode = 0755};

// The agent file's path, or nothing for --service none.
std::expected<std::optional<std::filesystem::path>, UsageError> AgentFile(const Options& options) {
  if (options.service == Service::NONE) return std::nullopt;
  const std::string dir = options.confDir.empty() ? DEFAULT_CONF_DIR : options.confDir;
  if (dir.empty()) return std::unexpected(UsageError{"--conf-dir is needed: this system has no default folder"});
  return platform::PathFromUtf8(dir) / ConfigFileName(options.service);
}

// A written file, read back the way the agent reads it, must give exactly what was meant.
auto ReadsAs(const model::config::Config& meant) {
  return [meant](const std::filesystem::path& path) -> api::Status {
    const auto read = config::GetConfig(path.string());
    if (!read) return api::Fail("the agent would not read " + path.string() + ": " + read.error().text);
    if (*read != meant) return api::Fail("the agent would read other values from " + path.string());
    return {};
  };
}

int Failure(std::ostream& err, const std::string& message, int status) {
  err << "clinic-agent-configure: " << message << "\n";
  return status;
}

}  // namespace

int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  const auto options = ParseArguments(arguments);
  if (!options) return Failure(err, options.error().message, EXIT_USAGE);
  if (options->help) {
    out << UsageText();
    return EXIT_DONE;
  }

  // Everything is checked before anything is written.
  const auto config = BuildConfig(*options);
  if (!config) return Failure(err, config.error().message, EXIT_USAGE);
  const auto agentFile = AgentFile(*options);
  if (!agentFile) return Failure(err, agentFile.error().message, EXIT_USAGE);
  std::optional<std::string> origin;
  if (!options->browserOrigin.empty()) {
    auto checked = CheckBrowserOrigin(options->browserOrigin);
    if (!checked) return Failure(err, checked.error().message, EXIT_USAGE);
    origin = std::move(*checked);
  }
  if (options->enable && !*agentFile) {
    return Failure(err, "--enable needs --service card, scanner or both", EXIT_USAGE);
  }
  const std::string text = ConfigText(*config);
  if (const auto read = ReadBack(text); !read || *read != *config) {
    return Failure(err, "the agent would not read the values as given: " + (read ? "" : read.error().text), EXIT_USAGE);
  }
  if (options->check) {
    out << "The values are valid; nothing was written.\n";
    return EXIT_DONE;
  }

  std::int32_t port = config->Server.Port;
  if (*agentFile) {
    const auto& path = **agentFile;
    std::error_code error;
    if (options->keepExisting && std::filesystem::exists(path, error)) {
      out << "Kept " << path.string() << " as it was.\n";
      // --enable then weighs the port the existing file gives the service.
      if (const auto existing = config::GetConfig(path.string()); existing) port = existing->Server.Port;
    } else {
      if (auto written = WriteFileAtomically(path, text, AGENT_FILE_ACCESS, ReadsAs(*config)); !written) {
        return Failure(err, written.error().text, EXIT_FAILED);
      }
      out << "Wrote " << path.string() << ".\n";
    }
  }

  if (origin) {
    if (!WRITES_POLICY_FILES && options->policyDir.empty()) {
      out << "Browser origin " << *origin << " is valid; the installer writes the browsers' policies.\n";
    } else {
      const auto root =
          options->policyDir.empty() ? std::filesystem::path("/") : platform::PathFromUtf8(options->policyDir);
      const std::string policy = PolicyText(*origin);
      for (const auto& file : PolicyFiles(root)) {
        const auto noCheck = [](const std::filesystem::path&) -> api::Status { return {}; };
        if (auto written = WriteFileAtomically(file, policy, POLICY_FILE_ACCESS, noCheck); !written) {
          return Failure(err, written.error().text, EXIT_FAILED);
        }
        out << "Wrote " << file.string() << ".\n";
      }
    }
  }

  if (options->enable) {
    const auto confDir = (**agentFile).parent_path();
    if (auto enabled = EnableService(options->service, port, confDir); !enabled) {
      return Failure(err, enabled.error().text, EXIT_FAILED);
    }
    out << "Enabled and started " << UnitName(options->service) << ".\n";
  }
  return EXIT_DONE;
}

}  // namespace extension::configure
