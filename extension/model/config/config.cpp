/*
 * Turns the configuration into text, with one overload for each section and one for the whole that
 * joins them line by line. The certificate and key appear as paths, not contents.
 */
#include "extension/model/config/config.h"

#include <fmt/format.h>

namespace extension::model::config {

// The values fill the placeholders by position, so a new field goes in the same place in both.
std::string String(const ServerConfig& c) {
  return fmt::format(
      "port - {}, use ssl - {}, certificate file path - {}, key file path - {}, use ws - {}, allowed hosts - [{}], "
      "listen address - {}",
      c.port, c.useSsl, c.certFilePath, c.keyFilePath, c.useWs, c.allowedHosts,
      c.listenAddress.empty() ? "loopback" : c.listenAddress);
}

// With serial port "COM3" and no card reader this gives "serial port - COM3".
std::string String(const DeviceConfig& c) {
  // Named only when set, so that the line of a configuration without it reads as it always has.
  return "serial port - " + c.serialPort + (c.cardReader.empty() ? "" : ", card reader - " + c.cardReader);
}

std::string String(const LogConfig& c) {
  return fmt::format("write to file - {}, log file path - {}, max size - {}, max backups - {}, max age - {}",
                     c.writeToFile, c.logFilePath, c.maxSize, c.maxBackups, c.maxAge);
}

std::string String(const Config& c) {
  return "\nServer config: " + String(c.server) + "\nDevice config: " + String(c.device) +
         "\nLog config: " + String(c.log);
}

}  // namespace extension::model::config
