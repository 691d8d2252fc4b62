// The C runtime's wide-character calls: paths stay UTF-16 all the way, so any name the system allows works.
#include <direct.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "extension/platform/files.h"

namespace extension::platform {
namespace {

std::unexpected<api::Error> Failed(std::string_view call) { return std::unexpected(FileCallFailure(call, errno)); }

}  // namespace

api::Result<FileDescriptor> OpenFile(const std::filesystem::path& path, int flags, int mode) {
  // Only the owner's read and write bits mean anything here, and they sit where POSIX puts them.
  FileDescriptor file(::_wopen(path.c_str(), flags, mode & (_S_IREAD | _S_IWRITE)));
  if (!file.IsOpen()) return Failed("open");
  return file;
}

api::Status MakeDirectory(const std::filesystem::path& path, int) {
  if (::_wmkdir(path.c_str()) != 0) return Failed("mkdir");
  return {};
}

api::Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::_wrename(from.c_str(), to.c_str()) != 0) return Failed("rename");
  return {};
}

api::Status SetFileMode(const FileDescriptor&, int) { return {}; }

api::Result<int> LinkCount(const FileDescriptor&) { return 1; }

api::Result<FileStatus> StatFile(const std::filesystem::path& path) {
  struct _stat64 info = {};
  if (::_wstat64(path.c_str(), &info) != 0) return Failed("stat");
  return FileStatus{.size = info.st_size, .isDirectory = (info.st_mode & _S_IFDIR) != 0, .mode = info.st_mode & 0777};
}

}  // namespace extension::platform
