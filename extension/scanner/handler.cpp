#include "extension/scanner/handler.h"

#include <fmt/format.h>

#include <ctime>
#include <string_view>

namespace extension::scanner {
namespace {

struct NameParts {
  std::string surname;
  std::string name;
  std::string patronymic;
};

// Splits at every single space: two spaces in a row give an empty part, parts after the third are unused.
// A full name without a space is taken as a surname alone.
NameParts SplitFullName(std::string_view fullName) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t space = fullName.find(' ');
    parts.push_back(fullName.substr(0, space));
    if (space == std::string_view::npos) break;
    fullName.remove_prefix(space + 1);
  }
  NameParts names;
  names.surname = parts[0];
  if (parts.size() >= 2) names.name = parts[1];
  if (parts.size() >= 3) names.patronymic = parts[2];
  return names;
}

// "dd.mm.yyyy" of the local calendar date, or empty when unset.
std::string DateText(const std::optional<model::TimePoint>& when) {
  if (!when) return {};
  const std::time_t seconds = when->time_since_epoch().count();
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  return fmt::format("{:02}.{:02}.{:04}", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
}

extension::model::Policy ToPolicy(const model::Patient& patient) {
  NameParts names;
  if (!patient.fullName.empty()) names = SplitFullName(patient.fullName);
  return {.device = "BARCODE_SCANNER",
          .card = "card",
          .name = std::move(names.name),
          .surname = std::move(names.surname),
          .patronymic = std::move(names.patronymic),
          .birthDate = DateText(patient.birthDate),
          .gender = static_cast<std::uint8_t>(patient.gender),
          .type = patient.policyType,
          .number = patient.policyNumber,
          .issueDate = "",
          .insuranceNumber = ""};
}

}  // namespace

BarcodeScannerHandler::BarcodeScannerHandler(logger::Logger& log, api::Clock& clock)
    : BarcodeScannerHandler(log, ReceiverOptions{.clock = clock}) {}

BarcodeScannerHandler::BarcodeScannerHandler(logger::Logger& log, ReceiverOptions options)
    : clock_(options.clock), receiver_(log, std::move(options)) {}

void BarcodeScannerHandler::Destroy() { receiver_.Destroy(); }

api::Result<extension::model::Policy> BarcodeScannerHandler::GetData() {
  const model::ScanInfo scan = receiver_.CurrentScanInfo();
  // At exactly 5 seconds the scan is still served; a scan with no time of change (none yet) never is.
  if (!scan.lastChange || clock_.Now() > *scan.lastChange + SCAN_INFO_RELEVANT_FOR) {
    return extension::model::Policy{};
  }
  if (scan.content.fullName.empty() && scan.content.policyNumber.empty()) return extension::model::Policy{};
  return ToPolicy(scan.content);
}

api::Result<std::vector<extension::model::Reader>> BarcodeScannerHandler::GetReaders() {
  std::vector<extension::model::Reader> readers;
  if (receiver_.IsActive()) readers.push_back({.name = "scanner", .card = true});
  return readers;
}

std::vector<extension::model::DeviceStatus> BarcodeScannerHandler::GetStatus() {
  const ScannerState state = receiver_.State();
  return {extension::model::ScannerStatus{
      .port = state.port, .state = state.open ? "ready" : "absent", .error = state.error}};
}

void BarcodeScannerHandler::SetChangeListener(std::function<void()> listener) {
  receiver_.SetChangeListener(std::move(listener));
}

void BarcodeScannerHandler::Init(const extension::model::config::DeviceConfig& config) {
  receiver_.Setup(config.serialPort);
}

}  // namespace extension::scanner
