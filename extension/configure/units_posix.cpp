/*
 * Switches systemd over to one agent service by running systemctl as a child process, one command
 * at a time. Each command is waited for, and the first failure ends the sequence and is returned.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "extension/config/config_reader.h"
#include "extension/configure/units.h"
#include "extension/text/system_error.h"

extern char** environ;

namespace extension::configure {
namespace {

// Runs systemctl with `arguments`; its own messages go to this program's standard error.
api::Status Systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change from here until the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string shown;
  for (const auto& word : words) shown += (shown.empty() ? "" : " ") + word;

  pid_t child = 0;
  // posix_spawnp returns its error number and does not report it through errno, hence the local
  // variable.
  if (const int error = ::posix_spawnp(&child, "systemctl", nullptr, nullptr, argv.data(), environ); error != 0) {
    if (error == ENOENT) return api::Fail("--enable needs systemd, and systemctl was not found");
    return api::Fail(shown + ": " + text::SystemErrorText(error));
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR means waiting again.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return api::Fail(shown + ": " + text::SystemErrorText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return api::Fail(shown + " failed with status " + std::to_string(WEXITSTATUS(status)));
  return api::Fail(shown + " ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

api::Status EnableService(Service service, std::int32_t port, const std::filesystem::path& confDir) {
  for (const auto& other : SERVICES) {
    // The service must have a row in SERVICES: for NONE nothing would be skipped here, and the
    // unit below would be named just ".service".
    if (other.service == service) continue;
    // A unit whose file cannot be read cannot start either, so it takes no port.
    const auto config = config::GetConfig((confDir / other.file).string());
    if (!config || config->server.port != port) continue;
    // The port has to be free before the chosen service starts; --now stops the unit as well as
    // disabling it.
    if (auto stopped = Systemctl({"disable", "--now", "--quiet", std::string(other.unit) + ".service"}); !stopped) {
      return stopped;
    }
  }
  const std::string unit = std::string(UnitName(service)) + ".service";
  if (auto enabled = Systemctl({"enable", "--quiet", unit}); !enabled) return enabled;
  // restart also starts a unit that is not running, so both cases need only this one command.
  return Systemctl({"restart", unit});
}

}  // namespace extension::configure
