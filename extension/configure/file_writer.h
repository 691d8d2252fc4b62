#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "extension/api/error.h"

namespace extension::configure {

// How the written file is made, whatever was at its path before: a file of another mode or owner (a site's
// chmod 0666 is not carried over), or a symbolic link, which is replaced by a file of its own and never
// followed (its target's owner and mode must not become the file's, nor its target be written).
struct NewFileAccess {
  int mode = 0644;        // permission bits (POSIX only: on Windows the folder's access list decides)
  std::string group;      // a group to own it, when the system has one of that name (POSIX only)
  int folderMode = 0755;  // for a missing folder, made with its parents
};

// What a write replaced, when the user should hear of it.
struct WrittenFile {
  // The target, as the link gave it, of the symbolic link that stood at the path: the link is gone and its
  // target was left as it was, so whoever made the link has to know.
  std::optional<std::filesystem::path> replacedLink;
};

// Writes `text` to `path` as a whole or not at all: a temporary file beside it, flushed to the disk, passed
// to `check` (which reads it as its user will), then renamed over `path`. On any failure the temporary file
// is removed and `path` is left as it was.
api::Result<WrittenFile> WriteFileAtomically(const std::filesystem::path& path, std::string_view text,
                                             const NewFileAccess& access,
                                             const std::function<api::Status(const std::filesystem::path&)>& check);

// The target of the symbolic link at `path`, or nothing when `path` is no link (or is not there).
std::optional<std::filesystem::path> LinkTarget(const std::filesystem::path& path);

}  // namespace extension::configure
