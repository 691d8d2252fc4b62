#pragma once

#include <cstdint>
#include <string>

namespace extension::model::config {

// The "server" section: the local web server.
struct ServerConfig {
  std::int32_t Port = 0;      // "server_port"
  bool UseSsl = false;        // "use_ssl"
  std::string CertFilePath;   // "cert_file_path"
  std::string KeyFilePath;    // "key_file_path"
  bool UseWs = false;         // "use_ws"
  std::string AllowedHosts;   // "allowed_hosts": comma-separated, "*" for any
  std::string ListenAddress;  // "listen_address": empty for loopback only, "*" for every address, or an IP

  bool operator==(const ServerConfig&) const = default;
};

std::string String(const ServerConfig& config);

}  // namespace extension::model::config
