#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Names of the log's backups, "<stem>-YYYY-MM-DDTHH-MM-SS.mmm<extension>" (UTC) beside the active file,
// optionally compressed with ".gz"; pure text and time, no disk.
namespace extension::logger {

using Milliseconds = std::chrono::sys_time<std::chrono::milliseconds>;

// The active file's name as backup names use it: "app.log" gives the stem "app" and the extension ".log".
struct LogName {
  std::filesystem::path directory;  // "." when the path names none
  std::string stem;
  std::string extension;  // from the last point of the name on; empty without one
};

LogName SplitLogName(const std::filesystem::path& path);

// The backup's file name for a rotation at `time`.
std::string FormatBackupName(const LogName& name, Milliseconds time);

// The rotation time in a backup's file name; nothing for any other name, or a date or time that does not exist.
std::optional<Milliseconds> ParseBackupName(std::string_view fileName, const LogName& name);

// How many backups to keep and for how long; zero or negative: no limit.
struct Retention {
  int maxBackups = 0;
  int maxAgeDays = 0;
};

// Of the file names beside the active file, the backups to delete: those beyond `maxBackups`, newest kept (a
// backup and its compressed copy count once), and those older than `maxAgeDays` at `now`. Other names are never
// chosen.
std::vector<std::string> BackupsToDelete(const std::vector<std::string>& fileNames, const LogName& name,
                                         Retention retention, Milliseconds now);

}  // namespace extension::logger
