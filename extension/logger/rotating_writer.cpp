#include "extension/logger/rotating_writer.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "extension/logger/backup_names.h"
#include "extension/platform/files.h"
#include "extension/platform/handle.h"
#include "extension/text/system_error.h"

namespace extension::logger {
namespace {

namespace fs = std::filesystem;

// The log names patients' devices and errors, not their data, but it is no one else's business: owner and
// group only, whatever the umask. A rotated file keeps the active file's bits, never opened to others.
constexpr int FILE_MODE = 0640;
constexpr int NOT_FOR_OTHERS = 0770;
constexpr int DIRECTORY_MODE = 0755;
// How often the active file is checked for having been removed (by hand, or with its folder).
constexpr auto REMOVAL_CHECK_PERIOD = std::chrono::seconds(1);

std::string ErrorText(int error) { return text::SystemErrorMessage(error); }

bool IsDirectory(const fs::path& path) {
  const auto info = platform::StatFile(path);
  return info && info->isDirectory;
}

// Creates the missing directories on the way to `directory`, each with DIRECTORY_MODE.
api::Status MakeDirectories(const fs::path& directory) {
  // The root (/, or C:\ on Windows) is there by definition; a drive name alone (C:) is no directory to stat.
  fs::path partial = directory.root_path();
  for (const fs::path& part : directory.relative_path()) {
    partial /= part;
    if (const auto info = platform::StatFile(partial)) {
      if (info->isDirectory) continue;
      return api::Fail("can't make directories for new log file: " + partial.string() + ": not a directory");
    }
    // Someone else may have made it in the meantime; that is as good.
    const auto made = platform::MakeDirectory(partial, DIRECTORY_MODE);
    if (!made && !(made.error().SystemCode() == EEXIST && IsDirectory(partial))) {
      return api::Fail("can't make directories for new log file: " + ErrorText(made.error().SystemCode()));
    }
  }
  return {};
}

}  // namespace

struct RotatingWriter::State {
  State(fs::path activePath, std::int64_t maxSizeBytes, int backups, int ageDays, api::Clock& wallClock)
      : path(std::move(activePath)),
        name(SplitLogName(path)),
        maxSize(maxSizeBytes),
        retention{backups, ageDays},
        clock(wallClock) {}

  // The settings never change, so the clean-up task reads them without a lock.
  const fs::path path;
  const LogName name;
  const std::int64_t maxSize;
  const Retention retention;
  api::Clock& clock;

  // Guards `file` and `size`: writes, size counting and rotation happen one at a time.
  std::mutex writeMutex;
  platform::FileDescriptor file;
  std::int64_t size = 0;  // bytes in the active file, read from the file only when it is opened
  std::chrono::system_clock::time_point nextRemovalCheck;

  // Guards the clean-up task's queue of one place and its start and stop.
  std::mutex cleanUpMutex;
  std::condition_variable cleanUpWake;
  bool cleanUpRequested = false;
  bool stopping = false;
  std::thread cleanUpTask;

  // First line, or first line after a failure: append to the file as it is, unless the line would fill it.
  api::Status OpenExistingOrNew(std::int64_t length) {
    RequestCleanUp();
    const auto info = platform::StatFile(path);
    if (!info) {
      if (info.error().SystemCode() == ENOENT) return OpenNew();
      return api::Fail("error getting log file info: " + ErrorText(info.error().SystemCode()));
    }
    if (info->size + length >= maxSize) return Rotate();
    auto existing = platform::OpenFile(path, O_WRONLY | O_APPEND | platform::OPEN_PRIVATE);
    // A file that cannot be appended to is set aside like a full one.
    if (!existing) return OpenNew();
    file = std::move(*existing);
    size = info->size;
    nextRemovalCheck = clock.WallNow() + REMOVAL_CHECK_PERIOD;
    return {};
  }

  api::Status Rotate() {
    if (const int error = file.Close(); error != 0) return api::Fail("close log file: " + ErrorText(error));
    if (auto opened = OpenNew(); !opened) return opened;
    RequestCleanUp();
    return {};
  }

  // Moves the active file, if any, to its backup name and starts a fresh one with the same mode bits.
  api::Status OpenNew() {
    if (auto made = MakeDirectories(path.parent_path()); !made) return made;
    int mode = FILE_MODE;
    if (const auto info = platform::StatFile(path)) {
      mode = info->mode & NOT_FOR_OTHERS;
      const auto time = std::chrono::floor<std::chrono::milliseconds>(clock.WallNow());
      const fs::path backup = name.directory / FormatBackupName(name, time);
      if (const auto renamed = platform::RenameFile(path, backup); !renamed) {
        return api::Fail("can't rename log file: " + ErrorText(renamed.error().SystemCode()));
      }
    }
    auto created = platform::OpenFile(path, O_CREAT | O_WRONLY | O_TRUNC | platform::OPEN_PRIVATE, mode);
    if (!created) return api::Fail("can't open new log file: " + ErrorText(created.error().SystemCode()));
    (void)platform::SetFileMode(*created, mode);  // a file that keeps the umask's bits is no reason to stop
    file = std::move(*created);
    size = 0;
    nextRemovalCheck = clock.WallNow() + REMOVAL_CHECK_PERIOD;
    return {};
  }

  // True, at most once a period, when the open file has lost its name: lines written to it would be lost.
  bool WasRemoved() {
    const auto time = clock.WallNow();
    // A clock set back must not stop the checks until it has caught up again.
    if (time < nextRemovalCheck && nextRemovalCheck - time <= REMOVAL_CHECK_PERIOD) return false;
    nextRemovalCheck = time + REMOVAL_CHECK_PERIOD;
    const auto names = platform::LinkCount(file);
    return names && *names == 0;
  }

  api::Status Append(std::string_view line) {
    const auto written = file.WriteAll(line);
    size += static_cast<std::int64_t>(written.count);
    if (written.error != 0) return api::Fail("write " + path.string() + ": " + ErrorText(written.error));
    return {};
  }

  // Queues a clean-up without waiting; a request that finds the place taken is dropped.
  void RequestCleanUp() {
    std::lock_guard lock(cleanUpMutex);
    if (!cleanUpTask.joinable()) {
      try {
        cleanUpTask = std::thread(&State::ServeCleanUps, this);
      } catch (const std::system_error&) {
        return;  // no task, no clean-up this time; the next request tries again
      }
    }
    if (cleanUpRequested) return;
    cleanUpRequested = true;
    cleanUpWake.notify_one();
  }

  // The clean-up task: one request at a time, until the writer goes away.
  void ServeCleanUps() {
    std::unique_lock lock(cleanUpMutex);
    while (true) {
      cleanUpWake.wait(lock, [this] { return cleanUpRequested || stopping; });
      if (!cleanUpRequested) return;
      cleanUpRequested = false;
      lock.unlock();
      CleanUp();
      lock.lock();
    }
  }

  void CleanUp() const {
    if (retention.maxBackups == 0 && retention.maxAgeDays == 0) return;
    const auto time = std::chrono::floor<std::chrono::milliseconds>(clock.WallNow());
    for (const std::string& doomed : BackupsToDelete(ListFiles(), name, retention, time)) {
      std::error_code ignored;
      fs::remove(name.directory / doomed, ignored);
    }
  }

  // The names of the files beside the active file; none when the directory cannot be read to the end.
  std::vector<std::string> ListFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(name.directory, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
      std::error_code statusError;
      const fs::file_status status = entry->symlink_status(statusError);
      if (statusError || fs::is_directory(status)) continue;
      names.push_back(entry->path().filename().string());
    }
    if (error) names.clear();
    return names;
  }
};

RotatingWriter::RotatingWriter(std::filesystem::path path, std::int64_t maxSizeBytes, int maxBackups, int maxAgeDays,
                               api::Clock& clock)
    : state_(std::make_unique<State>(std::move(path), maxSizeBytes, maxBackups, maxAgeDays, clock)) {}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(state_->cleanUpMutex);
    state_->stopping = true;
  }
  state_->cleanUpWake.notify_all();
  if (state_->cleanUpTask.joinable()) state_->cleanUpTask.join();
}

api::Status RotatingWriter::Write(std::string_view line) {
  State& state = *state_;
  const auto length = static_cast<std::int64_t>(line.size());
  if (length > state.maxSize) {
    return api::Fail(fmt::format("write length {} exceeds maximum file size {}", length, state.maxSize));
  }
  std::lock_guard lock(state.writeMutex);
  if (state.file.IsOpen() && state.WasRemoved()) (void)state.file.Close();  // reopened, folder and all, below
  if (!state.file.IsOpen()) {
    if (auto opened = state.OpenExistingOrNew(length); !opened) return opened;
  }
  if (state.size + length > state.maxSize) {
    if (auto rotated = state.Rotate(); !rotated) return rotated;
  }
  return state.Append(line);
}

}  // namespace extension::logger
