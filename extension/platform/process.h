#pragma once

#include <cstddef>
#include <optional>

namespace extension::platform {

// A peer that goes away mid-write (a page, the PC/SC daemon) must cost an error value, never the process:
// POSIX ends a process that writes to a closed pipe or socket unless told otherwise. Windows never does.
void IgnoreBrokenPipes();

// Raises the process's limit of open files (every connection takes one) as far as the system lets it.
// Gives the limit now in force, or nothing when there is none or it cannot be read.
std::optional<std::size_t> RaiseOpenFileLimit();

}  // namespace extension::platform
