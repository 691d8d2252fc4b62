#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "extension/configure/file_writer.h"
#include "extension/platform/files.h"
#include "extension/platform/handle.h"
#include "extension/text/system_error.h"

namespace extension::configure {
namespace {

std::unexpected<api::Error> Failed(const std::string& what, const std::filesystem::path& path, int error) {
  return api::Fail(what + " " + path.string() + ": " + text::SystemErrorText(error));
}

}  // namespace

api::Result<WrittenFile> WriteFileAtomically(const std::filesystem::path& path, std::string_view text,
                                             const NewFileAccess& access,
                                             const std::function<api::Status(const std::filesystem::path&)>& check) {
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::error_code error;
  const struct group* group = access.group.empty() ? nullptr : ::getgrnam(access.group.c_str());
  if (!std::filesystem::is_directory(folder, error)) {
    std::filesystem::create_directories(folder, error);
    if (error) return Failed("create", folder, error.value());
    ::chmod(folder.c_str(), static_cast<mode_t>(access.folderMode));
    // The group that is to read the file must be able to enter its folder.
    if (group != nullptr && ::chown(folder.c_str(), static_cast<uid_t>(-1), group->gr_gid) != 0) {
      return Failed("set the group of", folder, errno);
    }
  }

  std::string temporary = path.string() + ".XXXXXX";
  platform::FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.IsOpen()) return Failed("create", temporary, errno);
  const auto fail = [&temporary](std::unexpected<api::Error> failure) {
    ::unlink(temporary.c_str());
    return failure;
  };

  // Owned by whoever runs the tool (root, as an installer), with the mode and group given, whatever stood
  // there before: an old file's looser mode, or a link's target, would otherwise become this file's.
  if (const auto modeSet = platform::SetFileMode(file, access.mode); !modeSet) {
    return fail(Failed("set the mode of", temporary, modeSet.error().SystemCode()));
  }
  if (group != nullptr && ::fchown(file.Get(), static_cast<uid_t>(-1), group->gr_gid) != 0) {
    return fail(Failed("set the group of", temporary, errno));
  }
  if (const auto result = file.WriteAll(text); result.error != 0) {
    return fail(Failed("write", temporary, result.error));
  }
  if (::fsync(file.Get()) != 0) return fail(Failed("write", temporary, errno));
  if (const int closeError = file.Close(); closeError != 0) {
    return fail(Failed("write", temporary, closeError));
  }
  if (auto checked = check(temporary); !checked) return fail(std::unexpected(checked.error()));
  // Looked at last, nearest the rename, which replaces a link itself and never what it points to.
  WrittenFile written{.replacedLink = LinkTarget(path)};
  if (const auto replaced = platform::RenameFile(temporary, path); !replaced) {
    return fail(Failed("replace", path, replaced.error().SystemCode()));
  }
  return written;
}

}  // namespace extension::configure
