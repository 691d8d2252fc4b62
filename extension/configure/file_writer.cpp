#include "extension/configure/file_writer.h"

#include <system_error>

namespace extension::configure {

std::optional<std::filesystem::path> LinkTarget(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return std::nullopt;
  // A link whose target cannot be read is still a link: said so, with an empty target.
  auto target = std::filesystem::read_symlink(path, error);
  return error ? std::filesystem::path() : target;
}

}  // namespace extension::configure
