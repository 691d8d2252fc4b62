#include "extension/scanner/utils/init_oms_scan_params.h"

#include "extension/scanner/model/patient.h"

namespace extension::scanner::utils {
namespace {

model::OmsScanParams InitOms10Params() {
  return {.fullNameDecodeType = model::DecodeType::REVERSE,
          .fullNameLength = 41,
          .genderStart = 51,
          .birthDateStart = 52,
          .policyExpireDateStart = 54};
}

model::OmsScanParams InitOms20Params() {
  return {.fullNameDecodeType = model::DecodeType::STANDARD,
          .fullNameLength = 50,
          .genderStart = 60,
          .birthDateStart = 61,
          .policyExpireDateStart = 63};
}

}  // namespace

PolicyType GetPolicyType(std::span<const std::uint8_t> b) {
  // Length goes first: 16 bytes starting with 1 are ENP, not OMS10.
  if (b.size() == model::ENP_LENGTH) return PolicyType::ENP;
  if (b.empty()) return PolicyType::UNKNOWN;
  if (b[0] == 1) return PolicyType::OMS10;
  if (b[0] == 2) return PolicyType::OMS20;
  return PolicyType::UNKNOWN;
}

api::Result<model::OmsScanParams> InitScanParams(std::span<const std::uint8_t> b) {
  switch (GetPolicyType(b)) {
    case PolicyType::OMS10: return InitOms10Params();
    case PolicyType::OMS20: return InitOms20Params();
    case PolicyType::ENP: return model::OmsScanParams{};
    default: return api::Fail("Unknown policy type");
  }
}

}  // namespace extension::scanner::utils
