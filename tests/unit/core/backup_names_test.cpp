/*
 * Checks how the rotated backups of a log are named, recognised and chosen for deletion. A backup
 * name puts a UTC time to the millisecond between the log's stem and extension, and parsing gives
 * that time back, or nothing for a foreign name. The age of a backup is taken from its name alone,
 * so the deletion tests pass only names and START as the present moment, and need no files or
 * clock.
 */
#include "extension/logger/backup_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace extension::logger {
namespace {

using namespace std::chrono;

// 2024-06-15 10:20:30.456 UTC.
const Milliseconds START = sys_days{year{2024} / 6 / 15} + 10h + 20min + 30s + 456ms;
const LogName APP_LOG{".", "app", ".log"};

struct SplitCase {
  const char* name;
  std::string path;
  LogName expected;
};

class SplitLogNameTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitLogNameTest, SplitsAtTheLastPointOfTheFileName) {
  const LogName split = SplitLogName(GetParam().path);
  EXPECT_EQ(split.directory, GetParam().expected.directory);
  EXPECT_EQ(split.stem, GetParam().expected.stem);
  EXPECT_EQ(split.extension, GetParam().expected.extension);
}

// The directory loses its last slash and becomes "." when the path has none, while the extension
// keeps its point. Only the file name is searched for that point: "a.b/app" has no extension.
INSTANTIATE_TEST_SUITE_P(Cases, SplitLogNameTest,
                         testing::Values(SplitCase{"NoDirectory", "app.log", {".", "app", ".log"}},
                                         SplitCase{"WithDirectory", "logs/a/app.log", {"logs/a", "app", ".log"}},
                                         SplitCase{"NoExtension", "/var/log/app", {"/var/log", "app", ""}},
                                         SplitCase{"LastPointOnly", "app.tar.txt", {".", "app.tar", ".txt"}},
                                         SplitCase{"DotFile", "d/.log", {"d", "", ".log"}},
                                         SplitCase{"PointInDirectoryOnly", "a.b/app", {"a.b", "app", ""}}),
                         [](const auto& info) { return info.param.name; });

struct NameCase {
  const char* name;
  LogName log;
  Milliseconds time;
  std::string fileName;
};

class BackupNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(BackupNameTest, FormatsAndParsesBack) {
  EXPECT_EQ(FormatBackupName(GetParam().log, GetParam().time), GetParam().fileName);
  EXPECT_EQ(ParseBackupName(GetParam().fileName, GetParam().log), GetParam().time);
  // A compressed backup gives the same time as the plain one, which lets the two be counted as
  // one.
  EXPECT_EQ(ParseBackupName(GetParam().fileName + ".gz", GetParam().log), GetParam().time);
}

// The 1969 time is a negative count, -86,399,999 ms. The day has to be rounded down, not towards
// zero, or the date would come out as 1970-01-01. An empty stem still leaves the hyphen in front
// of the date.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupNameTest,
    testing::Values(NameCase{"WithExtension", APP_LOG, START, "app-2024-06-15T10-20-30.456.log"},
                    NameCase{"WithoutExtension", {".", "app", ""}, START, "app-2024-06-15T10-20-30.456"},
                    NameCase{"DotFile", {".", "", ".log"}, START, "-2024-06-15T10-20-30.456.log"},
                    NameCase{"Midnight", APP_LOG, sys_days{year{2023} / 1 / 2}, "app-2023-01-02T00-00-00.000.log"},
                    NameCase{"LeapDay", APP_LOG, sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms,
                             "app-2024-02-29T23-59-59.999.log"},
                    NameCase{"YearBeforeTheEpoch", APP_LOG, sys_days{year{1969} / 12 / 31} + 1ms,
                             "app-1969-12-31T00-00-00.001.log"}),
    [](const auto& info) { return info.param.name; });

class ForeignNameTest : public testing::TestWithParam<std::string> {};

TEST_P(ForeignNameTest, IsNoBackup) { EXPECT_EQ(ParseBackupName(GetParam(), APP_LOG), std::nullopt); }

// Having digits in the right places is not enough: month 13, 29 February 2021, hour 24 and second
// 60 are refused. The time fields need their full width, and a second .gz is one too many.
INSTANTIATE_TEST_SUITE_P(Cases, ForeignNameTest,
                         testing::Values("app.log", "app-2020-01-01T00-00-00.000.txt", "app-foo.log",
                                         "other-2020-01-01T00-00-00.000.log", "app2020-01-01T00-00-00.000.log",
                                         "app-2020-13-01T00-00-00.000.log", "app-2021-02-29T00-00-00.000.log",
                                         "app-2020-01-01T24-00-00.000.log", "app-2020-01-01T00-60-00.000.log",
                                         "app-2020-01-01T00-00-60.000.log", "app-2020-01-01T0-00-00.000.log",
                                         "app-2020-01-01T00-00-00.00.log", "app-2020-01-01T00-00-00,000.log",
                                         "app-2020-01-01T00-00-00.000.log.bak", "app-2020-01-01T00-00-00.000.log.gz.gz",
                                         "app-.log", ""));

// The name of a backup rotated `age` before START.
std::string Backup(Milliseconds::duration age, const std::string& suffix = "") {
  return FormatBackupName(APP_LOG, START - age) + suffix;
}

// The retention pair is the number of backups to keep, then the age limit in days; the rows use
// zero and negative values for a limit that is switched off.
struct DeleteCase {
  const char* name;
  std::vector<std::string> files;
  Retention retention;
  std::set<std::string> doomed;
};

class BackupsToDeleteTest : public testing::TestWithParam<DeleteCase> {};

TEST_P(BackupsToDeleteTest, ChoosesByCountThenAge) {
  const auto doomed = BackupsToDelete(GetParam().files, APP_LOG, GetParam().retention, START);
  EXPECT_EQ(std::set<std::string>(doomed.begin(), doomed.end()), GetParam().doomed);
  // The set drops duplicates, so the comparison above would not notice them.
  EXPECT_EQ(doomed.size(), GetParam().doomed.size()) << "a backup chosen twice";
}

// Built during start-up from APP_LOG and START, so it must stay below them: objects like these in
// one source file are initialised in the order of their definitions.
const std::vector<std::string> FIVE_AGES{Backup(1h), Backup(2h), Backup(3h), Backup(days(30)), Backup(days(31))};

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupsToDeleteTest,
    testing::Values(DeleteCase{"NoLimits", FIVE_AGES, {0, 0}, {}},
                    DeleteCase{"NegativeLimits", FIVE_AGES, {-1, -1}, {}},
                    DeleteCase{"CountOnly", FIVE_AGES, {2, 0}, {Backup(3h), Backup(days(30)), Backup(days(31))}},
                    DeleteCase{"AgeOnly", FIVE_AGES, {-1, 7}, {Backup(days(30)), Backup(days(31))}},
                    DeleteCase{"CountThenAge", FIVE_AGES, {4, 7}, {Backup(days(30)), Backup(days(31))}},
                    DeleteCase{"CountAboveTheNumberOfBackups", FIVE_AGES, {10, 0}, {}},
                    DeleteCase{"CompressedCopyCountsOnce",
                               {Backup(1h), Backup(1h, ".gz"), Backup(2h, ".gz"), Backup(3h), Backup(4h)},
                               {2, 0},
                               {Backup(3h), Backup(4h)}},
                    DeleteCase{"AgeLimitIsInclusive",
                               {Backup(days(3)), Backup(days(3) + 1ms), Backup(days(4000), ".gz")},
                               {10, 3},
                               {Backup(days(3) + 1ms), Backup(days(4000), ".gz")}},
                    DeleteCase{"ForeignNamesNeverChosen",
                               {"app.log", "app-foo.log", "other-2020-01-01T00-00-00.000.log", Backup(days(400)),
                                "app-2020-01-01T00-00-00.000.log.bak"},
                               {1, 1},
                               {Backup(days(400))}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace extension::logger
