// The C runtime's descriptor calls, which take counts as unsigned int.
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "extension/platform/file_descriptor.h"

namespace extension::platform {
namespace {

// The runtime reports the bytes moved as an int, so a larger request could not be answered.
unsigned int ClampedCount(std::size_t size) { return static_cast<unsigned int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

int FileDescriptor::Close() {
  if (!IsOpen()) return 0;
  // Release runs before the close, so a failed close still leaves -1 and the destructor does not
  // try again.
  return ::_close(Release()) == 0 ? 0 : errno;
}

FileDescriptor::Transfer FileDescriptor::Read(void* buffer, std::size_t size) const {
  const int count = ::_read(descriptor_, buffer, ClampedCount(size));
  if (count < 0) return {.error = errno};
  return {.count = static_cast<std::size_t>(count)};
}

FileDescriptor::Transfer FileDescriptor::WriteAll(std::string_view bytes) const {
  Transfer done;
  while (done.count < bytes.size()) {
    // Text longer than INT_MAX goes out over several rounds, each starting where the last one
    // stopped.
    const int count = ::_write(descriptor_, bytes.data() + done.count, ClampedCount(bytes.size() - done.count));
    // A zero count would repeat forever, so it ends the loop too.
    if (count <= 0) {
      done.error = count < 0 ? errno : EIO;
      break;
    }
    done.count += static_cast<std::size_t>(count);
  }
  return done;
}

}  // namespace extension::platform
