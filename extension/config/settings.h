#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "extension/api/error.h"
#include "extension/config/allowed_hosts.h"
#include "extension/config/listen_address.h"
#include "extension/model/config/config.h"

// The configuration as the programs use it: read, checked and parsed in one step, so that every part of the
// agent (the start-up, the web front, the configuration tool, the installer's actions) sees the same values
// and nothing parses the file's texts again.

namespace extension::config {

// The certificate chain and private key served over HTTPS (PEM files).
struct TlsFiles {
  std::string certificate;  // "cert_file_path"
  std::string key;          // "key_file_path"

  bool operator==(const TlsFiles&) const = default;
};

// The "server" section as the web front serves it.
struct ServerSettings {
  std::int32_t port = 0;        // "server_port", its default filled in; 0 lets the system choose (tests)
  ListenAddress listen;         // "listen_address", parsed
  std::optional<TlsFiles> tls;  // set when "use_ssl" is on
  bool push = false;            // "use_ws": the WebSocket channel instead of the polling endpoints
  AllowedHosts allowedHosts;    // "allowed_hosts", parsed
};

// The whole configuration, loaded.
struct Settings {
  model::config::Config values;       // the file's values with the defaults filled in, as logged and compared
  ServerSettings server;              // the server's parts, parsed from `values.server`
  std::vector<std::string> warnings;  // whole log lines ("Warning: ..."), in the order they are logged
};

// Checks and parses a decoded configuration and fills in its defaults. Fails with the configuration error
// the start-up shows after "Config read error: " (the listen address's, see ParseListenAddress).
api::Result<Settings> LoadSettings(model::config::Config decoded);

// Decodes the first JSON value of `input` (DecodeConfig) and loads it.
api::Result<Settings> ReadSettings(std::istream& input);

// Reads the configuration file at `path` and loads it; the file's errors are GetConfig's.
api::Result<Settings> ReadSettingsFile(const std::string& path);

}  // namespace extension::config
