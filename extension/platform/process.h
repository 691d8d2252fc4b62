#pragma once

namespace extension::platform {

// A peer that goes away mid-write (a page, the PC/SC daemon) must cost an error value, never the process:
// POSIX ends a process that writes to a closed pipe or socket unless told otherwise. Windows never does.
void IgnoreBrokenPipes();

}  // namespace extension::platform
