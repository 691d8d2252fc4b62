// The C runtime's descriptor calls, which take counts as unsigned int, and the kernel's handles.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "extension/platform/handle.h"

namespace extension::platform {
namespace {

// The runtime returns its counts as int, so a larger request is cut to INT_MAX and the caller sees
// a short count, not a failure.
unsigned int ClampedCount(std::size_t size) { return static_cast<unsigned int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

int DescriptorTraits::Close(int descriptor) { return ::_close(descriptor) == 0 ? 0 : errno; }

// Both values mean no handle: CreateEventW reports failure as null, CreateFileW as
// INVALID_HANDLE_VALUE.
bool Win32HandleTraits::IsOpen(void* handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

int Win32HandleTraits::Close(void* handle) { return ::CloseHandle(handle) ? 0 : static_cast<int>(::GetLastError()); }

FileDescriptor::Transfer FileDescriptor::Read(void* buffer, std::size_t size) const {
  const int count = ::_read(Get(), buffer, ClampedCount(size));
  if (count < 0) return {.error = errno};
  return {.count = static_cast<std::size_t>(count)};
}

FileDescriptor::Transfer FileDescriptor::WriteAll(std::string_view bytes) const {
  Transfer done;
  while (done.count < bytes.size()) {
    // Each pass goes on after the bytes already written: 3221225472 bytes ask for 2147483647
    // first, then for the 1073741825 left.
    const int count = ::_write(Get(), bytes.data() + done.count, ClampedCount(bytes.size() - done.count));
    if (count <= 0) {
      // A write of zero bytes sets no errno, and trying again could loop forever.
      done.error = count < 0 ? errno : EIO;
      break;
    }
    done.count += static_cast<std::size_t>(count);
  }
  return done;
}

}  // namespace extension::platform
