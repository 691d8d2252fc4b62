#pragma once

#include <cstddef>
#include <optional>

namespace extension::webserver {

// Raises the process's limit of open files (every connection takes one) as far as the system lets it.
// Gives the limit now in force, or nothing when there is none or it cannot be read.
std::optional<std::size_t> RaiseOpenFileLimit();

}  // namespace extension::webserver
