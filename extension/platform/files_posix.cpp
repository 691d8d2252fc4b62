#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "extension/platform/files.h"

namespace extension::platform {

int OpenFile(const std::filesystem::path& path, int flags, int mode) {
  return ::open(path.c_str(), flags, static_cast<mode_t>(mode));
}

int MakeDirectory(const std::filesystem::path& path, int mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode));
}

int RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str());
}

int SetFileMode(int fd, int mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

int LinkCount(int fd) {
  struct stat info = {};
  if (::fstat(fd, &info) != 0) return -1;
  return static_cast<int>(info.st_nlink);
}

int StatFile(const std::filesystem::path& path, FileStatus& status) {
  struct stat info = {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  status = {.size = info.st_size, .isDirectory = S_ISDIR(info.st_mode), .mode = static_cast<int>(info.st_mode & 07777)};
  return 0;
}

}  // namespace extension::platform
