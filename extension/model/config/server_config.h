#pragma once

#include <cstdint>
#include <string>

namespace extension::model::config {

// The "server" section: the local web server.
struct ServerConfig {
  std::int32_t port = 0;      // "server_port"
  bool useSsl = false;        // "use_ssl"
  std::string certFilePath;   // "cert_file_path"
  std::string keyFilePath;    // "key_file_path"
  bool useWs = false;         // "use_ws"
  std::string allowedHosts;   // "allowed_hosts": comma-separated, "*" for any
  std::string listenAddress;  // "listen_address": empty for loopback only, "*" for every address, or an IP

  bool operator==(const ServerConfig&) const = default;
};

std::string String(const ServerConfig& config);

}  // namespace extension::model::config
