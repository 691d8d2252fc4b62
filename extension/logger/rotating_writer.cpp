#include "extension/logger/rotating_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "extension/platform/files.h"

namespace extension::logger {
namespace {

namespace fs = std::filesystem;
using Milliseconds = std::chrono::sys_time<std::chrono::milliseconds>;

constexpr int FIRST_FILE_MODE = 0600;
constexpr int DIRECTORY_MODE = 0755;
constexpr std::string_view COMPRESSED_SUFFIX = ".gz";
// The form of the rotation time in backup names: every 0 stands for a digit.
constexpr std::string_view TIMESTAMP_LAYOUT = "0000-00-00T00-00-00.000";

std::string errorText(int error) { return std::strerror(error); }

// Owns an open file descriptor; -1 when none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int descriptor) : descriptor_(descriptor) {}
  ~UniqueFd() { (void)Close(); }
  UniqueFd(UniqueFd&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)Close();
      descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
  }

  int Get() const { return descriptor_; }
  bool IsOpen() const { return descriptor_ >= 0; }

  // Closes the descriptor (none is open afterwards, whatever the outcome) and reports a failed close.
  api::Status Close() {
    if (descriptor_ < 0) return {};
    const int result = ::close(std::exchange(descriptor_, -1));
    if (result != 0) return api::Fail("close log file: " + errorText(errno));
    return {};
  }

 private:
  int descriptor_ = -1;
};

// The active file's name as backup names use it: "app.log" gives the stem "app" and the extension ".log".
struct NameParts {
  fs::path directory;  // "." when the path names none
  std::string stem;
  std::string extension;  // from the last point of the name on; empty without one
};

NameParts splitName(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t point = name.rfind('.');
  NameParts parts{path.parent_path(), name.substr(0, point), point == std::string::npos ? "" : name.substr(point)};
  if (parts.directory.empty()) parts.directory = ".";
  return parts;
}

std::string formatTimestamp(Milliseconds time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

// The UTC time written in TIMESTAMP_LAYOUT; nothing for any other text, or a date or time that does not exist.
std::optional<Milliseconds> parseTimestamp(std::string_view text) {
  if (text.size() != TIMESTAMP_LAYOUT.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (TIMESTAMP_LAYOUT[i] == '0' ? !digit : text[i] != TIMESTAMP_LAYOUT[i]) return std::nullopt;
  }
  const auto number = [text](std::size_t at, std::size_t length) {
    int value = 0;
    for (const char c : text.substr(at, length)) value = value * 10 + (c - '0');
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year{number(0, 4)},
                                         std::chrono::month{static_cast<unsigned>(number(5, 2))},
                                         std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second} + std::chrono::milliseconds{number(20, 3)};
}

// The time in a backup's file name "<stem>-<timestamp><extension>", optionally followed by ".gz".
std::optional<Milliseconds> backupTime(std::string_view fileName, const NameParts& name) {
  const std::string prefix = name.stem + "-";
  for (const std::string& extension : {name.extension, name.extension + std::string(COMPRESSED_SUFFIX)}) {
    if (fileName.size() < prefix.size() + extension.size()) continue;
    if (!fileName.starts_with(prefix) || !fileName.ends_with(extension)) continue;
    const auto time =
        parseTimestamp(fileName.substr(prefix.size(), fileName.size() - prefix.size() - extension.size()));
    if (time) return time;
  }
  return std::nullopt;
}

bool isDirectory(const fs::path& path) {
  platform::FileStatus info;
  return platform::StatFile(path, info) == 0 && info.isDirectory;
}

// Creates the missing directories on the way to `directory`, each with DIRECTORY_MODE.
api::Status makeDirectories(const fs::path& directory) {
  // The root (/, or C:\ on Windows) is there by definition; a drive name alone (C:) is no directory to stat.
  fs::path partial = directory.root_path();
  for (const fs::path& part : directory.relative_path()) {
    partial /= part;
    platform::FileStatus info;
    if (platform::StatFile(partial, info) == 0) {
      if (info.isDirectory) continue;
      return api::Fail("can't make directories for new log file: " + partial.string() + ": not a directory");
    }
    // Someone else may have made it in the meantime; that is as good.
    if (platform::MakeDirectory(partial, DIRECTORY_MODE) != 0 && !(errno == EEXIST && isDirectory(partial))) {
      return api::Fail("can't make directories for new log file: " + errorText(errno));
    }
  }
  return {};
}

// A backup found by the clean-up.
struct Backup {
  fs::path path;
  std::string name;  // the file name less a ".gz" suffix: a backup and its compressed copy count once
  Milliseconds time;
};

}  // namespace

struct RotatingWriter::State {
  State(fs::path activePath, std::int64_t maxSizeBytes, int backups, int ageDays, WallClock wallClock)
      : path(std::move(activePath)),
        name(splitName(path)),
        maxSize(maxSizeBytes),
        maxBackups(backups),
        maxAgeDays(ageDays),
        now(std::move(wallClock)) {}

  // The settings never change, so the clean-up task reads them without a lock.
  const fs::path path;
  const NameParts name;
  const std::int64_t maxSize;
  const int maxBackups;
  const int maxAgeDays;
  const WallClock now;

  // Guards `file` and `size`: writes, size counting and rotation happen one at a time.
  std::mutex writeMutex;
  UniqueFd file;
  std::int64_t size = 0;  // bytes in the active file, read from the file only when it is opened

  // Guards the clean-up task's queue of one place and its start and stop.
  std::mutex cleanUpMutex;
  std::condition_variable cleanUpWake;
  bool cleanUpRequested = false;
  bool stopping = false;
  std::thread cleanUpTask;

  // First line, or first line after a failure: append to the file as it is, unless the line would fill it.
  api::Status openExistingOrNew(std::int64_t length) {
    requestCleanUp();
    platform::FileStatus info;
    if (platform::StatFile(path, info) != 0) {
      if (errno == ENOENT) return openNew();
      return api::Fail("error getting log file info: " + errorText(errno));
    }
    if (info.size + length >= maxSize) return rotate();
    UniqueFd existing(platform::OpenFile(path, O_WRONLY | O_APPEND | platform::OPEN_PRIVATE));
    // A file that cannot be appended to is set aside like a full one.
    if (!existing.IsOpen()) return openNew();
    file = std::move(existing);
    size = info.size;
    return {};
  }

  api::Status rotate() {
    if (auto closed = file.Close(); !closed) return closed;
    if (auto opened = openNew(); !opened) return opened;
    requestCleanUp();
    return {};
  }

  // Moves the active file, if any, to its backup name and starts a fresh one with the same mode bits.
  api::Status openNew() {
    if (auto made = makeDirectories(path.parent_path()); !made) return made;
    int mode = FIRST_FILE_MODE;
    platform::FileStatus info;
    if (platform::StatFile(path, info) == 0) {
      mode = info.mode;
      const auto time = std::chrono::floor<std::chrono::milliseconds>(now());
      const fs::path backup = name.directory / (name.stem + "-" + formatTimestamp(time) + name.extension);
      if (platform::RenameFile(path, backup) != 0) return api::Fail("can't rename log file: " + errorText(errno));
    }
    UniqueFd created(platform::OpenFile(path, O_CREAT | O_WRONLY | O_TRUNC | platform::OPEN_PRIVATE, mode));
    if (!created.IsOpen()) return api::Fail("can't open new log file: " + errorText(errno));
    file = std::move(created);
    size = 0;
    return {};
  }

  api::Status append(std::string_view line) {
    while (!line.empty()) {
      const ssize_t written = ::write(file.Get(), line.data(), line.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return api::Fail("write " + path.string() + ": " + errorText(written < 0 ? errno : EIO));
      size += written;
      line.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  // Queues a clean-up without waiting; a request that finds the place taken is dropped.
  void requestCleanUp() {
    std::lock_guard lock(cleanUpMutex);
    if (!cleanUpTask.joinable()) {
      try {
        cleanUpTask = std::thread(&State::serveCleanUps, this);
      } catch (const std::system_error&) {
        return;  // no task, no clean-up this time; the next request tries again
      }
    }
    if (cleanUpRequested) return;
    cleanUpRequested = true;
    cleanUpWake.notify_one();
  }

  // The clean-up task: one request at a time, until the writer goes away.
  void serveCleanUps() {
    std::unique_lock lock(cleanUpMutex);
    while (true) {
      cleanUpWake.wait(lock, [this] { return cleanUpRequested || stopping; });
      if (!cleanUpRequested) return;
      cleanUpRequested = false;
      lock.unlock();
      cleanUp();
      lock.lock();
    }
  }

  // Deletes the backups beyond `maxBackups` (newest kept) and those older than `maxAgeDays`.
  void cleanUp() const {
    if (maxBackups == 0 && maxAgeDays == 0) return;
    std::vector<Backup> backups = listBackups();
    std::ranges::sort(
        backups, [](const Backup& a, const Backup& b) { return a.time != b.time ? a.time > b.time : a.path < b.path; });
    std::vector<Backup> kept;
    std::vector<fs::path> doomed;
    if (maxBackups > 0 && backups.size() > static_cast<std::size_t>(maxBackups)) {
      std::set<std::string> counted;
      for (Backup& backup : backups) {
        counted.insert(backup.name);
        if (counted.size() > static_cast<std::size_t>(maxBackups)) {
          doomed.push_back(std::move(backup.path));
        } else {
          kept.push_back(std::move(backup));
        }
      }
    } else {
      kept = std::move(backups);
    }
    if (maxAgeDays > 0) {
      const Milliseconds cutoff = std::chrono::floor<std::chrono::milliseconds>(now()) - std::chrono::days{maxAgeDays};
      for (const Backup& backup : kept) {
        if (backup.time < cutoff) doomed.push_back(backup.path);
      }
    }
    for (const fs::path& path : doomed) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }

  // The backups beside the active file; none when the directory cannot be read to the end.
  std::vector<Backup> listBackups() const {
    std::vector<Backup> backups;
    std::error_code error;
    for (fs::directory_iterator entry(name.directory, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
      std::error_code statusError;
      const fs::file_status status = entry->symlink_status(statusError);
      if (statusError || fs::is_directory(status)) continue;
      const std::string fileName = entry->path().filename().string();
      const auto time = backupTime(fileName, name);
      if (!time) continue;
      std::string counted = fileName;
      if (counted.ends_with(COMPRESSED_SUFFIX)) counted.resize(counted.size() - COMPRESSED_SUFFIX.size());
      backups.push_back({entry->path(), std::move(counted), *time});
    }
    if (error) backups.clear();
    return backups;
  }
};

RotatingWriter::RotatingWriter(std::filesystem::path path, std::int64_t maxSizeBytes, int maxBackups, int maxAgeDays,
                               WallClock now)
    : state_(std::make_unique<State>(std::move(path), maxSizeBytes, maxBackups, maxAgeDays,
                                     now ? std::move(now) : WallClock(&std::chrono::system_clock::now))) {}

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
  if (!state.file.IsOpen()) {
    if (auto opened = state.openExistingOrNew(length); !opened) return opened;
  }
  if (state.size + length > state.maxSize) {
    if (auto rotated = state.rotate(); !rotated) return rotated;
  }
  return state.append(line);
}

}  // namespace extension::logger
