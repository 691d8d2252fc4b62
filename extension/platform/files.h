#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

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

// The C library's file calls on a path as the platform spells it; each gives what its POSIX namesake gives
// and sets errno the same way.
int OpenFile(const std::filesystem::path& path, int flags, int mode = 0666);
int MakeDirectory(const std::filesystem::path& path, int mode);
int RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets a file's permission bits whatever the process's umask; 0, or -1 with errno set. Windows has no such
// bits (the folder's access list decides): nothing to do there.
int SetFileMode(int fd, int mode);
// How many names the open file has: 0 once it was removed (or its folder) while open, -1 with errno set
// on failure. Windows does not let an open log file be removed: 1 there.
int LinkCount(int fd);

// What the log's rotation needs to know of a file.
struct FileStatus {
  std::int64_t size = 0;
  bool isDirectory = false;
  int mode = 0;  // permission bits
};
// 0 and the status, or -1 with errno set.
int StatFile(const std::filesystem::path& path, FileStatus& status);

}  // namespace extension::platform
