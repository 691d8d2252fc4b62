// The C runtime's wide-character calls: paths stay UTF-16 all the way, so any name the system allows works.
#include <direct.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

#include "extension/platform/files.h"

namespace extension::platform {

int OpenFile(const std::filesystem::path& path, int flags, int mode) {
  // Only the owner's read and write bits mean anything here, and they sit where POSIX puts them.
  return ::_wopen(path.c_str(), flags, mode & (_S_IREAD | _S_IWRITE));
}

int MakeDirectory(const std::filesystem::path& path, int) { return ::_wmkdir(path.c_str()); }

int RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::_wrename(from.c_str(), to.c_str());
}

int SetFileMode(int, int) { return 0; }

int LinkCount(int) { return 1; }

int StatFile(const std::filesystem::path& path, FileStatus& status) {
  struct _stat64 info = {};
  if (::_wstat64(path.c_str(), &info) != 0) return -1;
  status = {.size = info.st_size, .isDirectory = (info.st_mode & _S_IFDIR) != 0, .mode = info.st_mode & 0777};
  return 0;
}

}  // namespace extension::platform
