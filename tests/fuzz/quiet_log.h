#pragma once

#include "extension/logger/logger.h"

namespace extension::fuzz {

// Drops every log line: a fuzzer runs millions of inputs and only a crash is of interest.
class QuietLog final : public logger::Sink {
 public:
  api::Status Write(std::string_view) override { return {}; }
};

}  // namespace extension::fuzz
