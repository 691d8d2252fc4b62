#pragma once

#include <array>
#include <string_view>

namespace extension::configure {

// Which agent service the workstation runs, and so which configuration file is written.
enum class Service {
  CARD,     // card_reader_service, card_reader.json
  SCANNER,  // scanner_service, scanner.json
  BOTH,     // mix_service, mix.json
  NONE,     // no agent file
};

// One agent service under each of its names. The configure tool, the installer's actions, the service
// programs and the systemd units all name the same three services; this table is the one place they are
// written down (a test holds the installer's service table to it).
struct ServiceNames {
  Service service;
  std::string_view option;       // --service and the installer's SERVICE property: "card"
  std::string_view windowsName;  // the Windows service's name, also its display name and description
  std::string_view file;         // the configuration file it runs on, in the data folder
  std::string_view unit;         // the systemd unit, without ".service"
  std::string_view program;      // the service program, without ".exe"
};

inline constexpr std::array<ServiceNames, 3> SERVICES{{
    {Service::CARD, "card", "Card reader extencion", "card_reader.json", "card_reader_service", "card_reader_service"},
    {Service::SCANNER, "scanner", "Barcode scanner extencion", "scanner.json", "scanner_service", "scanner_service"},
    {Service::BOTH, "both", "Card reader and scanner extension", "mix.json", "mix_service", "mix_service"},
}};

// The names of `service`; nullptr for Service::NONE.
constexpr const ServiceNames* NamesOf(Service service) {
  for (const auto& names : SERVICES) {
    if (names.service == service) return &names;
  }
  return nullptr;
}

// The service that `option` ("card", "scanner", "both") names; nullptr for any other text, "none" included.
constexpr const ServiceNames* ServiceByOption(std::string_view option) {
  for (const auto& names : SERVICES) {
    if (names.option == option) return &names;
  }
  return nullptr;
}

}  // namespace extension::configure
