#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extension/api/handler.h"

namespace extension::starter {

// Console entry into the start-up sequence: runs it and calls the handler's Destroy should it ever return
// or unwind. A console program ended from outside ends at once, without Destroy.
void Start(const std::shared_ptr<api::Handler>& handler, const std::vector<std::string>& arguments);

}  // namespace extension::starter
