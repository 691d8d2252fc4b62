#include "extension/model/config/config.h"

#include <fmt/format.h>

namespace extension::model::config {

std::string String(const ServerConfig& c) {
  return fmt::format(
      "port - {}, use ssl - {}, certificate file path - {}, key file path - {}, use ws - {}, allowed hosts - [{}], "
      "listen address - {}",
      c.Port, c.UseSsl, c.CertFilePath, c.KeyFilePath, c.UseWs, c.AllowedHosts,
      c.ListenAddress.empty() ? "loopback" : c.ListenAddress);
}

std::string String(const DeviceConfig& c) { return "serial port - " + c.SerialPort; }

std::string String(const LogConfig& c) {
  return fmt::format("write to file - {}, log file path - {}, max size - {}, max backups - {}, max age - {}",
                     c.WriteToFile, c.LogFilePath, c.MaxSize, c.MaxBackups, c.MaxAge);
}

std::string String(const Config& c) {
  return "\nServer config: " + String(c.Server) + "\nDevice config: " + String(c.Device) +
         "\nLog config: " + String(c.Log);
}

}  // namespace extension::model::config
