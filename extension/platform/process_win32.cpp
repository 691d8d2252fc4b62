#include "extension/platform/process.h"

namespace extension::platform {

// A write to a closed socket fails with an error code on Windows; there is no signal to ignore.
void IgnoreBrokenPipes() {}

}  // namespace extension::platform
