#include <unistd.h>

#include <cerrno>

#include "extension/platform/handle.h"

namespace extension::platform {

// Not retried on EINTR: on Linux the descriptor is gone by then, and its number may already be reused.
int DescriptorTraits::Close(int descriptor) { return ::close(descriptor) == 0 ? 0 : errno; }

FileDescriptor::Transfer FileDescriptor::Read(void* buffer, std::size_t size) const {
  for (;;) {
    const ssize_t count = ::read(Get(), buffer, size);
    if (count >= 0) return {.count = static_cast<std::size_t>(count)};
    if (errno != EINTR) return {.error = errno};
  }
}

FileDescriptor::Transfer FileDescriptor::WriteAll(std::string_view bytes) const {
  Transfer done;
  while (done.count < bytes.size()) {
    const ssize_t count = ::write(Get(), bytes.data() + done.count, bytes.size() - done.count);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      done.error = count < 0 ? errno : EIO;
      break;
    }
    done.count += static_cast<std::size_t>(count);
  }
  return done;
}

}  // namespace extension::platform
