#include "extension/config/settings.h"

#include <utility>

#include "extension/config/config_reader.h"
#include "extension/text/quote.h"

namespace extension::config {
namespace {

// Whoever reaches the port reads the patient's record: serving other machines must never go unnoticed.
void WarnWhenBeyondLoopback(const Settings& settings, std::vector<std::string>& warnings) {
  if (IsLoopbackOnly(settings.server.listen)) return;
  const auto& server = settings.values.server;
  warnings.push_back("Warning: listening beyond loopback (listen_address " + text::Quote(server.listenAddress) +
                     ", port " + std::to_string(server.port) + "): other machines can read the patient's record");
}

}  // namespace

api::Result<Settings> LoadSettings(model::config::Config decoded) {
  // Checked before anything else so that a mistyped address stops the program at once, before the device is
  // prepared.
  auto listen = ParseListenAddress(decoded.server.listenAddress);
  if (!listen) return std::unexpected(listen.error());
  RedefineConfig(decoded);
  Settings settings;
  settings.values = std::move(decoded);
  const auto& server = settings.values.server;
  settings.server = {.port = server.port,
                     .listen = std::move(*listen),
                     .tls = std::nullopt,
                     .push = server.useWs,
                     .allowedHosts = AllowedHosts(server.allowedHosts)};
  if (server.useSsl) settings.server.tls = TlsFiles{.certificate = server.certFilePath, .key = server.keyFilePath};
  WarnWhenBeyondLoopback(settings, settings.warnings);
  // An entry that can never match locks the clinic's own page out with no other sign.
  for (const std::string& warning : settings.server.allowedHosts.Warnings()) {
    settings.warnings.push_back("Warning: " + warning);
  }
  return settings;
}

api::Result<Settings> ReadSettings(std::istream& input) {
  auto decoded = DecodeConfig(input);
  if (!decoded) return std::unexpected(decoded.error());
  return LoadSettings(std::move(*decoded));
}

api::Result<Settings> ReadSettingsFile(const std::string& path) {
  auto decoded = ReadConfigFile(path);
  if (!decoded) return std::unexpected(decoded.error());
  return LoadSettings(std::move(*decoded));
}

}  // namespace extension::config
