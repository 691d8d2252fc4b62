#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace extension::platform {

// Owns an open file descriptor and closes it when it goes; holds -1 when it owns none. Its calls retry what a
// signal interrupted and hand back errno's value with the outcome, so no caller deals with EINTR or reads
// errno after something else may have changed it.
class FileDescriptor {
 public:
  // What one transfer did: the bytes moved, and the errno of the failure that stopped it (0 when none).
  struct Transfer {
    std::size_t count = 0;
    int error = 0;
  };

  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~FileDescriptor() { (void)Close(); }
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      (void)Close();
      descriptor_ = other.Release();
    }
    return *this;
  }

  int Get() const { return descriptor_; }
  bool IsOpen() const { return descriptor_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(descriptor_, -1); }

  // None is open afterwards, whatever the outcome: 0, or the errno of a failed close.
  int Close();

  // One read; a count of 0 without an error is the end of the file.
  Transfer Read(void* buffer, std::size_t size) const;

  // Writes every byte, one write after another; a write that moves nothing stops it with EIO.
  Transfer WriteAll(std::string_view bytes) const;

 private:
  int descriptor_ = -1;
};

}  // namespace extension::platform
