#include "extension/platform/process.h"

namespace extension::platform {

// A write to a closed socket fails with an error code on Windows; there is no signal to ignore.
void IgnoreBrokenPipes() {}

// Sockets on Windows are kernel handles, which have no per-process ceiling to raise: the connection
// ceiling alone bounds them.
std::optional<std::size_t> RaiseOpenFileLimit() { return std::nullopt; }

}  // namespace extension::platform
