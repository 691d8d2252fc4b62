#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "extension/api/error.h"
#include "extension/platform/handle.h"

namespace extension::platform {

// Added to every open: the descriptor is not handed to child processes, and on Windows bytes go to and come
// from the file as they are, with no line-end translation.
#ifdef _WIN32
inline constexpr int OPEN_PRIVATE = _O_BINARY | _O_NOINHERIT;
#else
inline constexpr int OPEN_PRIVATE = O_CLOEXEC;
#endif

// A path from UTF-8 text, which is how configuration files spell them; Windows keeps paths in UTF-16.
std::filesystem::path PathFromUtf8(std::string_view text);

// The C library's file calls on a path as the platform spells it. A failure carries the errno the
// POSIX namesake sets, for the caller to word; its text names the call and gives the C library's reason.
api::Result<FileDescriptor> OpenFile(const std::filesystem::path& path, int flags, int mode = 0666);
api::Status MakeDirectory(const std::filesystem::path& path, int mode);
api::Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets a file's permission bits whatever the process's umask. Windows has no such bits (the folder's access
// list decides): nothing to do there.
api::Status SetFileMode(const FileDescriptor& file, int mode);
// How many names the open file has: 0 once it was removed (or its folder) while open. Windows does not let
// an open log file be removed: 1 there.
api::Result<int> LinkCount(const FileDescriptor& file);

// What the log's rotation needs to know of a file.
struct FileStatus {
  std::int64_t size = 0;
  bool isDirectory = false;
  int mode = 0;  // permission bits
};
api::Result<FileStatus> StatFile(const std::filesystem::path& path);

// The failure of the C library call `call` that set errno to `code`.
api::Error FileCallFailure(std::string_view call, int code);

}  // namespace extension::platform
