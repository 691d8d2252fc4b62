#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "extension/api/error.h"

namespace extension::configure {

// How a file that does not exist yet is made; a file that exists keeps its owner, group and mode.
struct NewFileAccess {
  int mode = 0644;        // permission bits (POSIX only: on Windows the folder's access list decides)
  std::string group;      // a group to own it, when the system has one of that name (POSIX only)
  int folderMode = 0755;  // for a missing folder, made with its parents
};

// Writes `text` to `path` as a whole or not at all: a temporary file beside it, flushed to the disk, passed
// to `check` (which reads it as its user will), then renamed over `path`. On any failure the temporary file
// is removed and `path` is left as it was.
api::Status WriteFileAtomically(const std::filesystem::path& path, std::string_view text, const NewFileAccess& access,
                                const std::function<api::Status(const std::filesystem::path&)>& check);

}  // namespace extension::configure
