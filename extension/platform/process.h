#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace extension::platform {

// A peer that goes away mid-write (a page, the PC/SC daemon) must cost an error value, never the process:
// POSIX ends a process that writes to a closed pipe or socket unless told otherwise. Windows never does.
void IgnoreBrokenPipes();

// Raises the process's limit of open files (every connection takes one) as far as the system lets it.
// Gives the limit now in force, or nothing when there is none or it cannot be read.
std::optional<std::size_t> RaiseOpenFileLimit();

// Ends the process with `status` at once, without running destructors or exit handlers: for a stop that must
// not wait for a thread held inside a device's library, whose objects must outlive it. The log writes each
// line through to its file, so nothing logged is lost; the standard streams are flushed.
[[noreturn]] inline void EndProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace extension::platform
