#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace extension::platform {

// Owns one operating-system handle and closes it when it goes. `Traits` names the handle's type, the value
// that stands for none, what counts as open and how it is closed: Close gives 0, or the system's code for a
// failed close (errno, or GetLastError on Windows).
template <class Traits>
class OwnedHandle {
 public:
  using Native = typename Traits::Native;

  OwnedHandle() = default;
  explicit OwnedHandle(Native handle) : handle_(handle) {}
  ~OwnedHandle() { (void)Close(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.Release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      (void)Close();
      handle_ = other.Release();
    }
    return *this;
  }

  Native Get() const { return handle_; }
  bool IsOpen() const { return Traits::IsOpen(handle_); }
  // Gives up ownership without closing.
  Native Release() { return std::exchange(handle_, Traits::None()); }

  // None is open afterwards, whatever the outcome.
  int Close() { return IsOpen() ? Traits::Close(Release()) : 0; }

 private:
  Native handle_ = Traits::None();
};

// A C library file descriptor; -1 is none.
struct DescriptorTraits {
  using Native = int;
  static constexpr int None() { return -1; }
  static constexpr bool IsOpen(int descriptor) { return descriptor >= 0; }
  static int Close(int descriptor);
};

// An open file descriptor. Its calls retry what a signal interrupted and hand back errno's value with the
// outcome, so no caller deals with EINTR or reads errno after something else may have changed it.
class FileDescriptor : public OwnedHandle<DescriptorTraits> {
 public:
  using OwnedHandle::OwnedHandle;

  // What one transfer did: the bytes moved, and the errno of the failure that stopped it (0 when none).
  struct Transfer {
    std::size_t count = 0;
    int error = 0;
  };

  // One read; a count of 0 without an error is the end of the file.
  Transfer Read(void* buffer, std::size_t size) const;

  // Writes every byte, one write after another; a write that moves nothing stops it with EIO.
  Transfer WriteAll(std::string_view bytes) const;
};

#ifdef _WIN32
// A Windows kernel object's HANDLE (a file, a device, an event), kept as the void* it is so that this header
// needs no <windows.h>. Calls that fail give either null or INVALID_HANDLE_VALUE: neither counts as open.
struct Win32HandleTraits {
  using Native = void*;
  static constexpr void* None() { return nullptr; }
  static bool IsOpen(void* handle);
  static int Close(void* handle);
};
using Win32Handle = OwnedHandle<Win32HandleTraits>;
#endif

}  // namespace extension::platform
