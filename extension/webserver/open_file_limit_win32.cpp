#include "extension/webserver/open_file_limit.h"

namespace extension::webserver {

// Sockets on Windows are kernel handles, which have no per-process ceiling to raise: the connection
// ceiling alone bounds them.
std::optional<std::size_t> RaiseOpenFileLimit() { return std::nullopt; }

}  // namespace extension::webserver
