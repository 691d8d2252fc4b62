/*
 * Runs the file system wrappers against real files in a temporary directory. The table of failures
 * provokes one system error per case and checks the error code and text built from errno; the
 * single tests after it check what successful calls leave on disk, mostly by asking StatFile. Each
 * test makes its own directory, so none depends on files left by another.
 */
#include "extension/platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "tests/unit/core/temp_directory.h"

namespace extension::platform {
namespace {

using testing_support::TempDirectory;
using testing_support::WriteFile;

// A failed call as the platform gives it.
struct FailureCase {
  const char* name;
  // Takes the directory as an argument because it is created only inside the test, long after the
  // table of cases.
  std::function<api::Status(const TempDirectory&)> call;
  int systemCode;
  const char* text;
};

class FileCallFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FileCallFailureTest, CarriesErrnoAndNamesTheCall) {
  TempDirectory directory;
  WriteFile(directory / "file", "x");
  const auto result = GetParam().call(directory);
  ASSERT_FALSE(result);
  // The errno is stored as an unsigned number under the SYSTEM category, and SystemCode must give
  // the same value back.
  EXPECT_EQ(result.error().code,
            (api::ErrorCode{api::ErrorCategory::SYSTEM, static_cast<std::uint32_t>(GetParam().systemCode)}));
  EXPECT_EQ(result.error().SystemCode(), GetParam().systemCode);
  // The text is the call's name and the system's message, without the path: a missing file gives
  // "open: " followed by strerror(ENOENT).
  EXPECT_EQ(result.error().text, std::string(GetParam().text) + ": " + std::strerror(GetParam().systemCode));
}

// Drops the value and keeps only the error, so that calls with different result types fit the one
// function type of FailureCase.
api::Status Opened(const api::Result<FileDescriptor>& file) {
  if (!file) return std::unexpected(file.error());
  return {};
}

api::Status Stated(const api::Result<FileStatus>& status) {
  if (!status) return std::unexpected(status.error());
  return {};
}

// O_CREAT with O_EXCL turns an existing file into an error. Going below a regular file gives
// ENOTDIR rather than ENOENT. A default FileDescriptor holds no file, so the calls on it fail with
// EBADF and are named after the system call, fchmod or fstat.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileCallFailureTest,
    testing::Values(
        FailureCase{"OpenMissing", [](const TempDirectory& d) { return Opened(OpenFile(d / "missing", O_RDONLY)); },
                    ENOENT, "open"},
        FailureCase{"OpenExclusiveExisting",
                    [](const TempDirectory& d) { return Opened(OpenFile(d / "file", O_WRONLY | O_CREAT | O_EXCL)); },
                    EEXIST, "open"},
        FailureCase{"MakeExistingDirectory", [](const TempDirectory& d) { return MakeDirectory(d.Path(), 0755); },
                    EEXIST, "mkdir"},
        FailureCase{"MakeDirectoryInMissingFolder",
                    [](const TempDirectory& d) { return MakeDirectory(d / "missing" / "child", 0755); }, ENOENT,
                    "mkdir"},
        FailureCase{"RenameMissing", [](const TempDirectory& d) { return RenameFile(d / "missing", d / "other"); },
                    ENOENT, "rename"},
        FailureCase{"StatMissing", [](const TempDirectory& d) { return Stated(StatFile(d / "missing")); }, ENOENT,
                    "stat"},
        FailureCase{"StatThroughAFile", [](const TempDirectory& d) { return Stated(StatFile(d / "file" / "x")); },
                    ENOTDIR, "stat"},
        FailureCase{"ModeOfNoFile", [](const TempDirectory&) { return SetFileMode(FileDescriptor(), 0600); }, EBADF,
                    "fchmod"},
        FailureCase{"LinksOfNoFile",
                    [](const TempDirectory&) -> api::Status {
                      // The lambda needs its written return type, since std::unexpected and an
                      // empty brace give no common type to deduce.
                      if (auto count = LinkCount(FileDescriptor()); !count) return std::unexpected(count.error());
                      return {};
                    },
                    EBADF, "fstat"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilesTest, StatusGivesSizeKindAndModeBits) {
  TempDirectory directory;
  WriteFile(directory / "file", "hello");
  auto file = OpenFile(directory / "file", O_RDONLY | OPEN_PRIVATE);
  ASSERT_TRUE(file);
  // Set on the open file because the umask does not cut this mode, as it can cut one given at
  // creation; the exact comparison with 0640 relies on that.
  ASSERT_TRUE(SetFileMode(*file, 0640));

  const auto status = StatFile(directory / "file");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size, 5);
  EXPECT_FALSE(status->isDirectory);
  // Only the permission bits are kept: the raw st_mode of this regular file would be 0100640.
  EXPECT_EQ(status->mode, 0640);
  const auto folder = StatFile(directory.Path());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->isDirectory);
}

TEST(FilesTest, MadeDirectoryAndRenamedFileAreThere) {
  TempDirectory directory;
  ASSERT_TRUE(MakeDirectory(directory / "made", 0750));
  EXPECT_TRUE(StatFile(directory / "made")->isDirectory);
  WriteFile(directory / "from", "x");
  ASSERT_TRUE(RenameFile(directory / "from", directory / "made" / "to"));
  EXPECT_FALSE(StatFile(directory / "from"));
  EXPECT_EQ(StatFile(directory / "made" / "to")->size, 1);
}

TEST(FilesTest, LinkCountFallsToZeroOnceTheNameIsGone) {
  TempDirectory directory;
  auto file = OpenFile(directory / "file", O_WRONLY | O_CREAT | OPEN_PRIVATE, 0600);
  ASSERT_TRUE(file);
  EXPECT_EQ(LinkCount(*file), 1);
  // On POSIX the open descriptor keeps the file alive after its last name is removed, so the count
  // can still be asked and falls from 1 to 0.
  std::filesystem::remove(directory / "file");
  EXPECT_EQ(LinkCount(*file), 0);
}

}  // namespace
}  // namespace extension::platform
