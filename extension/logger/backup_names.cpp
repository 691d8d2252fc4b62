#include "extension/logger/backup_names.h"

#include <algorithm>
#include <set>

#include <fmt/chrono.h>

#include "extension/text/utc_calendar.h"

namespace extension::logger {
namespace {

constexpr std::string_view COMPRESSED_SUFFIX = ".gz";
// The form of the rotation time in backup names: every 0 stands for a digit.
constexpr std::string_view TIMESTAMP_LAYOUT = "0000-00-00T00-00-00.000";

std::string FormatTimestamp(Milliseconds time) {
  const auto milliseconds = time - std::chrono::floor<std::chrono::seconds>(time);
  return fmt::format("{:%Y-%m-%dT%H-%M-%S}.{:03}", text::UtcCalendar(time), milliseconds.count());
}

// The UTC time written in TIMESTAMP_LAYOUT; nothing for any other text, or a date or time that does not exist.
std::optional<Milliseconds> ParseTimestamp(std::string_view text) {
  if (text.size() != TIMESTAMP_LAYOUT.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A layout 0 accepts any digit; the other characters must match exactly, so the number parsing
    // below sees digits alone.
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
  // The date check knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 passes. A
  // leap second written as 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second} + std::chrono::milliseconds{number(20, 3)};
}

struct Backup {
  std::string fileName;
  std::string counted;  // the name less a ".gz" suffix: a backup and its compressed copy count once
  Milliseconds time;
};

}  // namespace

LogName SplitLogName(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t point = name.rfind('.');
  // The last point decides: "app.tar.log" gives "app.tar" and ".log". Without a point, substr(0,
  // npos) takes the whole name as the stem.
  LogName parts{path.parent_path(), name.substr(0, point), point == std::string::npos ? "" : name.substr(point)};
  if (parts.directory.empty()) parts.directory = ".";
  return parts;
}

std::string FormatBackupName(const LogName& name, Milliseconds time) {
  return name.stem + "-" + FormatTimestamp(time) + name.extension;
}

std::optional<Milliseconds> ParseBackupName(std::string_view fileName, const LogName& name) {
  const std::string prefix = name.stem + "-";
  // With an empty extension the first try also matches a ".gz" name, but the three extra
  // characters fail the timestamp's length check and the second try strips them.
  for (const std::string& extension : {name.extension, name.extension + std::string(COMPRESSED_SUFFIX)}) {
    // Keeps prefix and extension from overlapping, which would make the unsigned length below wrap
    // around.
    if (fileName.size() < prefix.size() + extension.size()) continue;
    if (!fileName.starts_with(prefix) || !fileName.ends_with(extension)) continue;
    const auto time =
        ParseTimestamp(fileName.substr(prefix.size(), fileName.size() - prefix.size() - extension.size()));
    if (time) return time;
  }
  return std::nullopt;
}

std::vector<std::string> BackupsToDelete(const std::vector<std::string>& fileNames, const LogName& name,
                                         Retention retention, Milliseconds now) {
  std::vector<Backup> backups;
  for (const std::string& fileName : fileNames) {
    const auto time = ParseBackupName(fileName, name);
    if (!time) continue;
    std::string counted = fileName;
    if (counted.ends_with(COMPRESSED_SUFFIX)) counted.resize(counted.size() - COMPRESSED_SUFFIX.size());
    backups.push_back({fileName, std::move(counted), *time});
  }
  // Newest first; equal times in name order, so the choice never depends on the directory's order.
  std::ranges::sort(backups, [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.fileName < b.fileName;
  });
  std::vector<std::string> doomed;
  std::set<std::string> counted;
  const Milliseconds cutoff = now - std::chrono::days{retention.maxAgeDays};
  for (const Backup& backup : backups) {
    // With maxBackups 2 and the newest backup present both plain and compressed, the set grows 1,
    // 1, 2, 3 over four names, so just the last is beyond the count.
    counted.insert(backup.counted);
    const bool beyondCount =
        retention.maxBackups > 0 && counted.size() > static_cast<std::size_t>(retention.maxBackups);
    // A backup exactly maxAgeDays old stays; the cutoff means nothing when that limit is off.
    const bool tooOld = retention.maxAgeDays > 0 && backup.time < cutoff;
    if (beyondCount || tooOld) doomed.push_back(backup.fileName);
  }
  return doomed;
}

}  // namespace extension::logger
