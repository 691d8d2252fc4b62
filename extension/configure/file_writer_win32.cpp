/*
 * Puts a file in place on Windows by way of a temporary one in the same folder, so that the target
 * keeps its old text until one rename swaps in the new. The steps depend on their order: the text
 * is written, committed to the disk and closed, then the caller's check reads it, and the rename
 * comes last. A step that fails ends the write with a message naming the path and the system's
 * reason.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <system_error>

#include "extension/configure/file_writer.h"
#include "extension/platform/files.h"
#include "extension/platform/handle.h"
#include "extension/text/system_error.h"
#include "extension/text/utf16.h"

namespace extension::configure {
namespace {

std::string Shown(const std::filesystem::path& path) { return text::Narrow(path.native()); }

std::unexpected<api::Error> Failed(const std::string& what, const std::filesystem::path& path, const std::string& why) {
  return api::Fail(what + " " + Shown(path) + ": " + why);
}

}  // namespace

api::Result<WrittenFile> WriteFileAtomically(const std::filesystem::path& path, std::string_view text,
                                             const NewFileAccess&,
                                             const std::function<api::Status(const std::filesystem::path&)>& check) {
  // The folder's access list, inherited by the new file, decides who may read it.
  const auto folder = path.parent_path().empty() ? std::filesystem::path(L".") : path.parent_path();
  std::error_code error;
  // An error from this test is not a failure yet: create_directories sets the same variable anew,
  // and that result is the one judged.
  if (!std::filesystem::is_directory(folder, error)) {
    std::filesystem::create_directories(folder, error);
    if (error) return Failed("create", folder, error.message());
  }
  std::filesystem::path temporary;
  api::Result<platform::FileDescriptor> opened = std::unexpected(api::Error{});  // nothing tried yet
  for (int attempt = 0; attempt < 100 && !opened; ++attempt) {
    temporary = path;
    temporary += L".tmp" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
    // O_EXCL refuses a name that is taken, so a file left by another run is not written into: in
    // process 4242, a taken ".tmp4242-0" leads to ".tmp4242-1". Any other error would meet the
    // next name too, so it ends the loop.
    opened = platform::OpenFile(temporary, O_WRONLY | O_CREAT | O_EXCL | platform::OPEN_PRIVATE, 0600);
    if (!opened && opened.error().SystemCode() != EEXIST) break;
  }
  if (!opened) return Failed("create", temporary, text::SystemErrorText(opened.error().SystemCode()));
  platform::FileDescriptor file = std::move(*opened);
  const auto fail = [&temporary](std::unexpected<api::Error> failure) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return failure;
  };
  if (const auto result = file.WriteAll(text); result.error != 0) {
    return fail(Failed("write", temporary, text::SystemErrorText(result.error)));
  }
  if (::_commit(file.Get()) != 0) return fail(Failed("write", temporary, text::SystemErrorText(errno)));
  // Closed before the check and the rename, since Windows refuses to rename a file while a handle
  // that does not share deletion is open on it.
  if (const int closeError = file.Close(); closeError != 0) {
    return fail(Failed("write", temporary, text::SystemErrorText(closeError)));
  }
  if (auto checked = check(temporary); !checked) return fail(std::unexpected(checked.error()));
  // Replaces an existing file in one step (MoveFileEx with MOVEFILE_REPLACE_EXISTING); a symbolic link there is
  // replaced itself, not its target.
  WrittenFile written{.replacedLink = LinkTarget(path)};
  // This call reports through GetLastError, not errno, hence SystemMessage here and
  // SystemErrorText above.
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(Failed("replace", path, text::SystemMessage(::GetLastError())));
  }
  return written;
}

}  // namespace extension::configure
