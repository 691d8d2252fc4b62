/*
 * Wraps the POSIX file calls so that a failure comes back as an error value. Each result is tested
 * at once and a failure goes straight to Failed, which reads errno before another call can change
 * it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "extension/platform/files.h"

namespace extension::platform {
namespace {

std::unexpected<api::Error> Failed(std::string_view call) { return std::unexpected(FileCallFailure(call, errno)); }

}  // namespace

// For a new file the umask still clears bits of mode: 0666 under umask 022 gives 0644.
api::Result<FileDescriptor> OpenFile(const std::filesystem::path& path, int flags, int mode) {
  FileDescriptor file(::open(path.c_str(), flags, static_cast<mode_t>(mode)));
  if (!file.IsOpen()) return Failed("open");
  return file;
}

api::Status MakeDirectory(const std::filesystem::path& path, int mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return Failed("mkdir");
  return {};
}

// An existing file at the destination is replaced without an error.
api::Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Failed("rename");
  return {};
}

api::Status SetFileMode(const FileDescriptor& file, int mode) {
  if (::fchmod(file.Get(), static_cast<mode_t>(mode)) != 0) return Failed("fchmod");
  return {};
}

// Asks through the descriptor, not a path, so it still answers once the name is gone.
api::Result<int> LinkCount(const FileDescriptor& file) {
  struct stat info = {};
  if (::fstat(file.Get(), &info) != 0) return Failed("fstat");
  return static_cast<int>(info.st_nlink);
}

api::Result<FileStatus> StatFile(const std::filesystem::path& path) {
  struct stat info = {};
  if (::stat(path.c_str(), &info) != 0) return Failed("stat");
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  return FileStatus{
      .size = info.st_size, .isDirectory = S_ISDIR(info.st_mode), .mode = static_cast<int>(info.st_mode & 07777)};
}

}  // namespace extension::platform
