#include "extension/configure/configure.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "extension/config/config_reader.h"
#include "extension/configure/agent_file.h"
#include "extension/configure/browser_policy.h"
#include "extension/configure/browser_registry.h"
#include "extension/configure/file_writer.h"
#include "extension/configure/firefox_policy.h"
#include "extension/configure/options.h"
#include "extension/configure/units.h"
#include "extension/model/config/config.h"
#include "extension/platform/files.h"
#include "extension/text/quote.h"

namespace extension::configure {
namespace {

#ifdef _WIN32
constexpr bool WRITES_POLICY_FILES = false;  // the browsers read their policies from the registry there
constexpr bool ENABLES_SERVICES = false;     // the installer sets the service's start type and starts it
#else
constexpr bool WRITES_POLICY_FILES = true;
constexpr bool ENABLES_SERVICES = true;
#endif

// The services read their file as the user clinic-agent, and the file may name a TLS key: that user's group
// may read it, nobody else (the Debian package makes its own files so). Every write makes it so again.
constexpr NewFileAccess AGENT_FILE_ACCESS{.mode = 0640, .group = "clinic-agent", .folderMode = 0750};
// Policies are for every browser user to read.
const NewFileAccess POLICY_FILE_ACCESS{.mode = 0644, .group = "", .folderMode = 0755};

// A path as UTF-8, as the configuration reader and the messages take it (on Windows path::string() would
// use the ANSI code page).
std::string Utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

// The agent file's path, or nothing for --service none.
std::expected<std::optional<std::filesystem::path>, UsageError> AgentFile(const Options& options) {
  if (options.service == Service::NONE) return std::nullopt;
  const std::string dir = ConfFolder(options);
  if (dir.empty()) return std::unexpected(UsageError{"--conf-dir is needed: this system has no default folder"});
  return platform::PathFromUtf8(dir) / ConfigFileName(options.service);
}

// A written file, read back the way the agent reads it, must give exactly what was meant.
auto ReadsAs(const model::config::Config& meant) {
  return [meant](const std::filesystem::path& path) -> api::Status {
    const auto read = config::GetConfig(Utf8(path));
    if (!read) return api::Fail("the agent would not read " + Utf8(path) + ": " + read.error().text);
    if (*read != meant) return api::Fail("the agent would read other values from " + Utf8(path));
    return {};
  };
}

// A link at a file's place was replaced, not followed (its target's owner and mode are not the file's to
// take): whoever made it has to learn that it no longer leads where it did.
void TellOfReplacedLink(std::ostream& err, const std::filesystem::path& path, const WrittenFile& written) {
  if (!written.replacedLink) return;
  err << "clinic-agent-configure: " << Utf8(path) << " was a link to " << text::Quote(Utf8(*written.replacedLink))
      << ": replaced by a file of its own (the link's target is left as it was)\n";
}

// A file's whole text; nothing when there is no such file.
std::expected<std::optional<std::string>, std::string> ReadText(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    if (error) return std::unexpected(Utf8(path) + ": " + error.message());
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) return std::unexpected(Utf8(path) + ": it cannot be read");
  return text.str();
}

// What becomes of Firefox's policies.json: the text to write, or nothing when it lists the host already.
struct FirefoxPolicy {
  std::filesystem::path file;
  std::optional<std::string> text;
  std::filesystem::path startedFrom;  // an installation's file the new one took the policies of, if any
};

// Worked out before anything is written, so that a file that cannot be merged stops the run with nothing
// changed. A new system file starts from the installation's own policies.json, which it hides from Firefox.
std::expected<FirefoxPolicy, std::string> PlanFirefoxPolicy(const std::filesystem::path& root,
                                                            const std::string& origin) {
  FirefoxPolicy plan{.file = FirefoxPolicyFile(root), .text = std::nullopt, .startedFrom = {}};
  auto existing = ReadText(plan.file);
  if (!existing) return std::unexpected(existing.error());
  const bool fileExists = existing->has_value();
  if (!fileExists) {
    for (const auto& candidate : FirefoxDistributionPolicyFiles(root)) {
      auto text = ReadText(candidate);
      if (!text) return std::unexpected(text.error());
      if (*text) {
        existing = std::move(text);
        plan.startedFrom = candidate;
        break;
      }
    }
  }
  const auto source = plan.startedFrom.empty() ? plan.file : plan.startedFrom;
  auto merged = MergeFirefoxPolicy(*existing, FirefoxSkipDomain(origin));
  if (!merged) {
    return std::unexpected(Utf8(source) + ": " + merged.error() + "; it was left as it is (mend it and run again)");
  }
  if (merged->added || !fileExists) plan.text = std::move(merged->text);
  return plan;
}

// The Chromium and Chrome policy files and Firefox's policies.json as planned, each reported on `out`.
api::Status WritePolicyFiles(const std::string& origin, const std::filesystem::path& root, const FirefoxPolicy& firefox,
                             std::ostream& out, std::ostream& err) {
  const auto noCheck = [](const std::filesystem::path&) -> api::Status { return {}; };
  const std::string policy = PolicyText(origin);
  for (const auto& file : PolicyFiles(root)) {
    const auto written = WriteFileAtomically(file, policy, POLICY_FILE_ACCESS, noCheck);
    if (!written) return std::unexpected(written.error());
    TellOfReplacedLink(err, file, *written);
    out << "Wrote " << Utf8(file) << ".\n";
  }
  if (!firefox.text) {
    out << "Kept " << Utf8(firefox.file) << ": it lets " << FirefoxSkipDomain(origin) << " through already.\n";
    return {};
  }
  const auto written = WriteFileAtomically(firefox.file, *firefox.text, POLICY_FILE_ACCESS, noCheck);
  if (!written) return std::unexpected(written.error());
  TellOfReplacedLink(err, firefox.file, *written);
  out << "Wrote " << Utf8(firefox.file);
  if (!firefox.startedFrom.empty()) {
    out << ", with the policies of " << Utf8(firefox.startedFrom) << " (Firefox reads that file no more)";
  }
  out << ".\n";
  return {};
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
  if (options->enable && !ENABLES_SERVICES) {
    return Failure(err, "--enable is for systemd; on Windows the installer starts the service", EXIT_USAGE);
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

  const bool writesPolicies = origin && (WRITES_POLICY_FILES || !options->policyDir.empty());
  const auto policyRoot =
      options->policyDir.empty() ? std::filesystem::path("/") : platform::PathFromUtf8(options->policyDir);
  std::optional<FirefoxPolicy> firefox;
  if (writesPolicies) {
    auto plan = PlanFirefoxPolicy(policyRoot, *origin);
    if (!plan) return Failure(err, plan.error(), EXIT_FAILED);
    firefox = std::move(*plan);
  }

  // The file the service will run on: the one there, when it is kept.
  std::optional<model::config::Config> existing;
  bool keep = false;
  if (*agentFile) {
    std::error_code error;
    keep = options->keepExisting && std::filesystem::exists(**agentFile, error);
    if (keep) {
      if (auto read = config::GetConfig(Utf8(**agentFile)); read) existing = std::move(*read);
    }
  }
  // Enabled on HTTPS without its certificate or key, the service would fail and be restarted every few
  // seconds for ever; said now, before anything is written, the fix is plain.
  if (options->enable) {
    if (const auto missing = MissingTlsFile(existing ? *existing : *config); !missing.empty()) {
      return Failure(err, missing + " (put it there first, or leave out --enable)", EXIT_USAGE);
    }
  }

  // --enable weighs the port the service will take.
  const std::int32_t port = existing ? existing->server.port : config->server.port;
  if (*agentFile) {
    const auto& path = **agentFile;
    if (keep) {
      // Kept as asked, a link too; but not in silence, since the file the service reads is then another one.
      const auto link = LinkTarget(path);
      out << "Kept " << Utf8(path) << (link ? " (a link to " + text::Quote(Utf8(*link)) + ")" : "") << " as it was.\n";
    } else {
      const auto written = WriteFileAtomically(path, text, AGENT_FILE_ACCESS, ReadsAs(*config));
      if (!written) return Failure(err, written.error().text, EXIT_FAILED);
      TellOfReplacedLink(err, path, *written);
      out << "Wrote " << Utf8(path) << ".\n";
    }
  }

  if (origin && !writesPolicies) {
    // Windows: the same registry lists as the MSI's BROWSER_ORIGIN, remembered as it remembers them, so that a
    // later run, an upgrade or the uninstall takes away exactly what was added.
    const auto written = WriteRegistryPolicies(*origin);
    if (!written) return Failure(err, written.error().text, EXIT_FAILED);
    out << "Browser policy for " << *origin << " in the registry: " << *written << ".\n";
  } else if (origin) {
    if (auto written = WritePolicyFiles(*origin, policyRoot, *firefox, out, err); !written) {
      return Failure(err, written.error().text, EXIT_FAILED);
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
