#pragma once

#include "extension/api/handler.h"

namespace extension::api {

// Stand-in for a program whose device handler has not landed yet: it reports no reader and the empty
// record, and never anything else. Nothing fake is ever served as data.
class NoDeviceHandler final : public Handler {
 public:
  void Destroy() override {}
  Result<model::Policy> GetData() override { return model::Policy{}; }
  Result<std::vector<model::Reader>> GetReaders() override { return std::vector<model::Reader>{}; }
  void Init(const model::config::DeviceConfig&) override {}
};

}  // namespace extension::api
