// read() of a terminal fails with EIO (or the errno number in READ_FAULT_ERRNO) while the file named by
// READ_FAULT_EIO_WHILE exists: what a serial line's reader meets when the device goes away under it, which a
// pseudo-terminal alone cannot show (its hang-up reads as an end of stream). Everything else is passed on
// unchanged.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

ReadFunction NextRead() {
  static const auto next = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  return next;
}

// By the device's name rather than isatty(): a terminal that was hung up is no terminal to isatty() any more,
// and the event loop's own reads (of an eventfd, say) must never fail.
bool IsTerminal(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[64] = {};
  if (::readlink(link, target, sizeof target - 1) < 0) return false;
  const std::string_view path(target);
  return path.starts_with("/dev/pts/") || path.starts_with("/dev/tty");
}

bool FaultOn(int fd) {
  const char* flag = std::getenv("READ_FAULT_EIO_WHILE");
  return flag != nullptr && ::access(flag, F_OK) == 0 && IsTerminal(fd);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  if (FaultOn(fd)) {
    const char* number = std::getenv("READ_FAULT_ERRNO");
    errno = number != nullptr ? std::atoi(number) : EIO;
    return -1;
  }
  return NextRead()(fd, buffer, count);
}
