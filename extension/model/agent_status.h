#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace extension::model {

// The card side of a workstation as /status shows it: what PC/SC lists, and how the last card read went.
struct CardReaderStatus {
  std::string state;                 // "state": "ready", "no_reader" or "error"
  std::vector<std::string> readers;  // "readers": the names PC/SC lists now
  std::string error;                 // "error": why the side is in "error" (the listing's or the last read's failure)
  std::string reader;                // "reader": the reader the last card read used; empty before, or when it used none

  bool operator==(const CardReaderStatus&) const = default;
};

// The scanner side: its port and whether it is open.
struct ScannerStatus {
  std::string port;   // "port": the configured name
  std::string state;  // "state": "ready" (open) or "absent"
  std::string error;  // "error": the last failure to open or read the port, until it works again

  bool operator==(const ScannerStatus&) const = default;
};

// One device side of the handler: its JSON object carries "kind" "card_reader" or "scanner".
using DeviceStatus = std::variant<CardReaderStatus, ScannerStatus>;

// The answer of /status: which agent this is and how its devices are. No patient's data, ever.
struct AgentStatus {
  std::string application;            // "application": the banner's name
  std::string version;                // "version"
  std::string program;                // "program": such as "mix_console"
  std::string mode;                   // "mode": "polling" or "push"
  bool tls = false;                   // "tls": served over HTTPS
  std::int64_t uptimeSeconds = 0;     // "uptime_s": whole seconds since the web front started
  std::vector<DeviceStatus> devices;  // "devices"
};

}  // namespace extension::model
