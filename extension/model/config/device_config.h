#pragma once

#include <string>

namespace extension::model::config {

// The "device" section, handed to the device handler's Init.
struct DeviceConfig {
  std::string serialPort;  // "serial_port": the barcode scanner's serial device
  std::string cardReader;  // "card_reader": which card reader is read; empty for the first (see ReaderChoice)

  bool operator==(const DeviceConfig&) const = default;
};

std::string String(const DeviceConfig& config);

}  // namespace extension::model::config
