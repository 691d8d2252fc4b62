#pragma once

#include <memory>

#include "extension/logger/logger.h"

namespace extension::fuzz {

// Drops every log line: a fuzzer runs millions of inputs and only a crash is of interest.
class QuietLog final : public logger::Writer {
 public:
  api::Status Write(std::string_view) override { return {}; }
};

inline void SilenceTheLogger() { logger::SetWriter(std::make_shared<QuietLog>()); }

}  // namespace extension::fuzz
