/*
 * Runs `RotatingWriter` against real files in a temporary directory and checks appending,
 * rotation, backup names, file modes, recovery from errors and the clean-up of old backups. A test
 * lays out files, sets the clock, gets a writer from `Open`, writes lines and then reads the
 * directory. The clock is a fake one, so the names of backups can be foretold to the millisecond.
 * The path in `active_` has to be set before `Open`, and `FinishCleanUp` has to come before a
 * check of what the clean-up left, because a request may still be waiting when `Write` returns.
 */
#include "extension/logger/rotating_writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "temp_directory.h"
#include "tests/unit/fake_clock.h"

namespace extension::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_support::ReadFile;
using testing_support::TempDirectory;
using testing_support::WriteFile;

// 2024-06-15 10:20:30.456 UTC.
const system_clock::time_point START = sys_days{year{2024} / 6 / 15} + 10h + 20min + 30s + 456ms;

// The clock the writer sees: moved by the test, read from the writer's tasks; its calendar time starts at
// START.
class FakeWallClock {
 public:
  FakeWallClock() { clock_.SetWallNow(START); }
  void Set(system_clock::time_point time) { clock_.SetWallNow(time); }
  // Drives two things in these tests: the time in backup names, where one second turns 30.456 into
  // 31.456, and the writer's once-a-second check that its file is still there.
  void Advance(system_clock::duration step) { clock_.Advance(step); }
  api::Clock& Clock() { return clock_; }

 private:
  testing_clock::FakeClock clock_;
};

// A calendar that moves on a millisecond from START at each reading.
class SteppingWallClock final : public api::Clock {
 public:
  // This reading stands still; only the calendar time moves.
  TimePoint Now() override { return {}; }
  // The increment is atomic, so two threads can't be given the same millisecond: the first reading
  // is START, the next START + 1 ms.
  WallTime WallNow() override { return START + milliseconds(ticks_++); }
  void SleepUntil(TimePoint) override {}

 private:
  std::atomic<int> ticks_{0};
};

// Masks off the file type and leaves the permission bits with setuid, setgid and sticky. If `stat`
// fails, the test is marked as failed and the result is 0.
mode_t ModeOf(const fs::path& path) {
  struct stat info = {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Gives each test its own directory, clocks and a known umask; the writer itself is made by the
// test.
class RotatingWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process. A fixed 022 makes the expected modes independent of
    // the shell that started the tests, and the old value is put back in `TearDown`.
    oldMask_ = ::umask(022);
    directory_ = std::make_unique<TempDirectory>();
    active_ = *directory_ / "app.log";
  }
  void TearDown() override {
    // The writer goes first, since ending it may still serve a clean-up in the directory that the
    // next line removes.
    writer_.reset();
    directory_.reset();
    ::umask(oldMask_);
  }

  // Takes `active_` as it is at the call. A second call ends the earlier writer, so a reference
  // from the first one must not be used after it, nor after `FinishCleanUp`.
  RotatingWriter& Open(std::int64_t maxSize, int maxBackups = 3, int maxAge = 14) {
    writer_ = std::make_unique<RotatingWriter>(active_, maxSize, maxBackups, maxAge, clock_.Clock());
    return *writer_;
  }

  // Ends the writer, which serves a clean-up request still waiting; the directory is final afterwards.
  void FinishCleanUp() { writer_.reset(); }

  // The names in the test directory.
  std::set<std::string> Names() const {
    // Lists directories as well as files, but does not go down into them.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory_->Path())) found.insert(entry.path().filename().string());
    return found;
  }

  mode_t oldMask_ = 0;
  FakeWallClock clock_;
  SteppingWallClock steppingClock_;  // for a writer whose every rotation needs a name of its own
  std::unique_ptr<TempDirectory> directory_;
  fs::path active_;
  // Reads one of the clocks above; declared last, it is destroyed before them.
  std::unique_ptr<RotatingWriter> writer_;
};

struct RefusalCase {
  const char* name;
  std::int64_t maxSize;
  std::string line;
  // Compared in full, so the wording of the message is part of the check.
  std::string error;  // empty: written
};

class RotatingWriterRefusalTest : public RotatingWriterTest, public testing::WithParamInterface<RefusalCase> {};

// The file starts with a line of its own to show that a refusal neither changes it nor rotates it:
// the content stays and no second name appears.
TEST_P(RotatingWriterRefusalTest, RefusesLinesLongerThanTheMaximum) {
  WriteFile(active_, "kept\n");
  const auto written = Open(GetParam().maxSize).Write(GetParam().line);
  if (GetParam().error.empty()) {
    // The error is read only when the check fails; a successful result has none to read.
    EXPECT_TRUE(written.has_value()) << written.error().text;
    return;
  }
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, GetParam().error);
  EXPECT_EQ(ReadFile(active_), "kept\n");
  EXPECT_EQ(Names(), std::set<std::string>{"app.log"});
}

// A line may be as long as the maximum: 10 bytes pass with 10, 11 do not. With a negative maximum
// even an empty line is too long, as 0 is greater than -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RotatingWriterRefusalTest,
    testing::Values(RefusalCase{"OneByteTooLong", 10, "0123456789A", "write length 11 exceeds maximum file size 10"},
                    RefusalCase{"ExactlyTheMaximum", 10, "0123456789", ""},
                    RefusalCase{"NegativeMaximum", -1048576, "a\n",
                                "write length 2 exceeds maximum file size -1048576"},
                    RefusalCase{"NegativeMaximumEvenEmptyLine", -1, "", "write length 0 exceeds maximum file size -1"}),
    [](const auto& info) { return info.param.name; });

// With a umask of 0 nothing is filtered out, so 0640 has to be the mode the writer itself asks
// for. The second line brings 6 bytes to 13, above the 8 allowed, so the file made by a rotation
// is checked too.
TEST_F(RotatingWriterTest, NewFilesHaveMode0640WhateverTheUmask) {
  ::umask(0);
  auto& log = Open(8);
  ASSERT_TRUE(log.Write("first\n").has_value());
  EXPECT_EQ(ReadFile(active_), "first\n");
  EXPECT_EQ(ModeOf(active_), 0640u);
  ASSERT_TRUE(log.Write("second\n").has_value());  // rotates
  EXPECT_EQ(ReadFile(active_), "second\n");
  EXPECT_EQ(ModeOf(active_), 0640u);
}

struct FirstWriteCase {
  const char* name;
  // Bytes already in the log before the writer is made.
  std::size_t existingSize;
  std::size_t lineSize;
  bool rotates;
};

class RotatingWriterFirstWriteTest : public RotatingWriterTest, public testing::WithParamInterface<FirstWriteCase> {};

// The first write to an existing file rotates as soon as the sum reaches the maximum, not just
// when it passes it: 90 + 9 = 99 is appended, 90 + 10 = 100 rotates. Later writes follow a looser
// rule, shown in the next test.
TEST_P(RotatingWriterFirstWriteTest, AppendsUnlessTheLineWouldFillTheFile) {
  const std::string existing(GetParam().existingSize, 'o');
  const std::string line(GetParam().lineSize, 'n');
  WriteFile(active_, existing);
  ASSERT_TRUE(Open(100).Write(line).has_value());
  const fs::path backup = *directory_ / "app-2024-06-15T10-20-30.456.log";
  if (GetParam().rotates) {
    EXPECT_EQ(ReadFile(active_), line);
    EXPECT_EQ(ReadFile(backup), existing);
  } else {
    EXPECT_EQ(ReadFile(active_), existing + line);
    EXPECT_FALSE(fs::exists(backup));
  }
}

// An empty file rotates too when the line alone reaches 100, which leaves an empty backup behind.
INSTANTIATE_TEST_SUITE_P(Cases, RotatingWriterFirstWriteTest,
                         testing::Values(FirstWriteCase{"BelowTheMaximum", 90, 9, false},
                                         FirstWriteCase{"ReachingTheMaximum", 90, 10, true},
                                         FirstWriteCase{"FileAlreadyFull", 120, 1, true},
                                         FirstWriteCase{"EmptyFile", 0, 100, true}),
                         [](const auto& info) { return info.param.name; });

// Once the file is open, the sum may equal the maximum: 50 + 50 = 100 stays in one file, and the
// 101st byte causes the rotation.
TEST_F(RotatingWriterTest, LaterWritesFillTheFileExactlyBeforeRotating) {
  auto& log = Open(100);
  ASSERT_TRUE(log.Write(std::string(50, 'a')).has_value());
  ASSERT_TRUE(log.Write(std::string(50, 'b')).has_value());
  EXPECT_EQ(Names(), std::set<std::string>{"app.log"});
  ASSERT_TRUE(log.Write("c").has_value());
  EXPECT_EQ(ReadFile(active_), "c");
  EXPECT_EQ(ReadFile(*directory_ / "app-2024-06-15T10-20-30.456.log"), std::string(50, 'a') + std::string(50, 'b'));
}

// The writer starts counting at the 50 bytes it finds. 50 + 40 = 90 is below the maximum and is
// appended, 10 more make exactly 100, and one more byte rotates. Counting from zero would let the
// file grow past its limit.
TEST_F(RotatingWriterTest, SizeCountsOnFromTheExistingFile) {
  WriteFile(active_, std::string(50, 'o'));
  auto& log = Open(100);
  ASSERT_TRUE(log.Write(std::string(40, 'a')).has_value());
  ASSERT_TRUE(log.Write(std::string(10, 'b')).has_value());
  EXPECT_EQ(fs::file_size(active_), 100u);
  ASSERT_TRUE(log.Write("c").has_value());
  EXPECT_EQ(ReadFile(active_), "c");
}

struct BackupNameCase {
  const char* name;
  std::string active;
  system_clock::time_point time;
  std::string backup;
};

class RotatingWriterBackupNameTest : public RotatingWriterTest, public testing::WithParamInterface<BackupNameCase> {};

// A maximum of 4 makes the very first write rotate, since the old line already fills the file. The
// time must be set before that write, as it goes into the name.
TEST_P(RotatingWriterBackupNameTest, NamesTheBackupAfterTheRotationTimeInUtc) {
  active_ = *directory_ / GetParam().active;
  WriteFile(active_, "old\n");
  clock_.Set(GetParam().time);
  ASSERT_TRUE(Open(4).Write("new\n").has_value());
  EXPECT_EQ(ReadFile(*directory_ / GetParam().backup), "old\n");
  EXPECT_EQ(ReadFile(active_), "new\n");
}

// The time goes before the last dot, so "app.tar.txt" keeps "app.tar" in front. For ".log" nothing
// precedes that dot and the backup starts with a dash, unlike `fs::path`, which sees no extension
// there. Fractions are cut, not rounded: 999999 µs gives .999, where rounding would step into the
// next year.
INSTANTIATE_TEST_SUITE_P(
    Cases, RotatingWriterBackupNameTest,
    testing::Values(BackupNameCase{"WithExtension", "app.log", START, "app-2024-06-15T10-20-30.456.log"},
                    BackupNameCase{"WithoutExtension", "app", START, "app-2024-06-15T10-20-30.456"},
                    BackupNameCase{"LastExtensionOnly", "app.tar.txt", START, "app.tar-2024-06-15T10-20-30.456.txt"},
                    BackupNameCase{"DotFile", ".log", START, "-2024-06-15T10-20-30.456.log"},
                    BackupNameCase{"MidnightAndZeroMilliseconds", "app.log", sys_days{year{2023} / 1 / 2},
                                   "app-2023-01-02T00-00-00.000.log"},
                    BackupNameCase{"SubMillisecondsCutOff", "app.log",
                                   sys_days{year{2024} / 12 / 31} + 23h + 59min + 59s + 999999us,
                                   "app-2024-12-31T23-59-59.999.log"}),
    [](const auto& info) { return info.param.name; });

// A rotation carries the old mode over and drops the bits for others: 0600 is not widened to 0640,
// and 0666 becomes 0660. The clock stands still, so each round's backup has the same name and
// replaces the one before.
TEST_F(RotatingWriterTest, NewFileKeepsTheModeBitsOfTheOldOneButNoneForOthers) {
  for (const auto& [old, want] : {std::pair{0600, 0600u}, std::pair{0660, 0660u}, std::pair{0666, 0660u}}) {
    WriteFile(active_, "old\n");
    fs::permissions(active_, fs::perms(old));
    ASSERT_TRUE(Open(4).Write("new\n").has_value());
    EXPECT_EQ(ModeOf(active_), want) << std::oct << old;
  }
}

// Someone deletes the log, or its whole folder, while the agent runs: within a second the lines land in a
// new file again instead of an unlinked one.
TEST_F(RotatingWriterTest, RemovedFileOrFolderIsMadeAgainWithinASecond) {
  // The log gets a folder of its own so that the folder can be removed without touching the test
  // directory.
  active_ = *directory_ / "logs" / "app.log";
  auto& log = Open(1000);
  ASSERT_TRUE(log.Write("one\n").has_value());
  // The writer still holds the file open, so the next write succeeds although no name leads to it
  // any more.
  fs::remove(active_);
  ASSERT_TRUE(log.Write("lost\n").has_value());  // checked at most once a second: still the old file
  clock_.Advance(1s);
  ASSERT_TRUE(log.Write("two\n").has_value());
  EXPECT_EQ(ReadFile(active_), "two\n");
  // Now the folder is gone as well, so the writer has to make both the folder and the file.
  fs::remove_all(*directory_ / "logs");
  clock_.Advance(1s);
  ASSERT_TRUE(log.Write("three\n").has_value());
  EXPECT_EQ(ReadFile(active_), "three\n");
  EXPECT_EQ(ModeOf(active_), 0640u);
}

// The counterpart of the test above: a check that finds the file in place must neither empty it
// nor replace it, so all three lines are there at the end.
TEST_F(RotatingWriterTest, FileStillInPlaceIsKept) {
  auto& log = Open(1000);
  for (int second = 0; second < 3; ++second) {
    ASSERT_TRUE(log.Write("line\n").has_value());
    clock_.Advance(1s);
  }
  EXPECT_EQ(ReadFile(active_), "line\nline\nline\n");
}

// Both missing levels are made, and with the umask of 022 from `SetUp` each has mode 0755.
TEST_F(RotatingWriterTest, FirstWriteCreatesMissingDirectoriesWithMode0755) {
  active_ = *directory_ / "a" / "b" / "app.log";
  ASSERT_TRUE(Open(100).Write("line\n").has_value());
  EXPECT_EQ(ReadFile(active_), "line\n");
  EXPECT_EQ(ModeOf(*directory_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(*directory_ / "a" / "b"), 0755u);
}

// The clock does not move, so it is the rotation (6 + 6 = 12, above 10) that has to cope with the
// missing folder. There is no file at the old path to rename; the first line stays in the moved
// folder and the new one starts a fresh file.
TEST_F(RotatingWriterTest, RotationCreatesDirectoriesRemovedMeanwhile) {
  active_ = *directory_ / "a" / "app.log";
  auto& log = Open(10);
  ASSERT_TRUE(log.Write("12345\n").has_value());
  fs::rename(*directory_ / "a", *directory_ / "moved");
  ASSERT_TRUE(log.Write("abcde\n").has_value());
  EXPECT_EQ(ReadFile(active_), "abcde\n");
  EXPECT_EQ(ReadFile(*directory_ / "moved" / "app.log"), "12345\n");
}

TEST_F(RotatingWriterTest, FailedRotationLosesTheLineAndTheNextLineStartsOver) {
  auto& log = Open(10);
  ASSERT_TRUE(log.Write("12345\n").has_value());
  // A directory that is not empty where the backup should go makes the rename fail.
  const fs::path blocked = *directory_ / "app-2024-06-15T10-20-30.456.log";
  fs::create_directory(blocked);
  // An empty directory might be replaced or removed; one with a file in it stands in the way for
  // certain.
  WriteFile(blocked / "inside", "x");

  // 6 + 6 = 12 needs a rotation, and the blocked name makes it fail. The line is dropped, but the
  // log keeps what it had.
  EXPECT_FALSE(log.Write("abcde\n").has_value());
  EXPECT_EQ(ReadFile(active_), "12345\n");

  // Gives the next backup a name that is free. The 4 bytes of "xyz\n" bring the file to exactly
  // 10, which a later write would still append; that it rotates shows the writer has gone back to
  // the rule for a first write.
  clock_.Advance(1s);
  ASSERT_TRUE(log.Write("xyz\n").has_value());
  EXPECT_EQ(ReadFile(active_), "xyz\n");
  EXPECT_EQ(ReadFile(*directory_ / "app-2024-06-15T10-20-31.456.log"), "12345\n");
}

// A plain file in place of the folder makes the first write fail. Once it is gone, the next line
// succeeds without any step of the clock, so a failure neither ends the writer nor imposes a wait.
TEST_F(RotatingWriterTest, FailedFirstWriteIsRetriedWithTheNextLine) {
  const fs::path blocker = *directory_ / "logs";
  WriteFile(blocker, "a file where the directory should be");
  active_ = blocker / "app.log";
  auto& log = Open(100);
  EXPECT_FALSE(log.Write("lost\n").has_value());
  fs::remove(blocker);
  ASSERT_TRUE(log.Write("kept\n").has_value());
  EXPECT_EQ(ReadFile(active_), "kept\n");
}

// Four threads write 200 lines of exactly 10 bytes each, so whole lines begin at multiples of 10
// in every file. Neither limit is active (-1 backups, age 0), so no backup is deleted and the
// sizes must add up to 8000. Two rotations with the same name would lose a backup and break that
// sum.
TEST_F(RotatingWriterTest, ConcurrentLinesStayWhole) {
  // Every rotation needs a backup name of its own, so the clock moves on at each reading.
  writer_ = std::make_unique<RotatingWriter>(active_, 1000, -1, 0, steppingClock_);
  std::vector<std::thread> writers;
  for (int task = 0; task < 4; ++task) {
    writers.emplace_back([this, task] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(writer_->Write(std::to_string(task) + ":" + std::to_string(i % 10) + "------\n").has_value());
      }
    });
  }
  for (auto& thread : writers) thread.join();
  // Comes after the joins, because the threads use `writer_` until they end.
  FinishCleanUp();
  std::size_t bytes = 0;
  for (const auto& name : Names()) {
    const std::string content = ReadFile(*directory_ / name);
    EXPECT_LE(content.size(), 1000u) << name;
    bytes += content.size();
    // Skips the task digit, the colon and the counter digit, then expects the fixed 7-byte tail; a
    // torn or mixed line would shift it.
    for (std::size_t at = 0; at < content.size(); at += 10) EXPECT_EQ(content.substr(at + 3, 7), "------\n") << name;
  }
  EXPECT_EQ(bytes, 4u * 200u * 10u);
}

// The name of a backup rotated at `time`.
std::string BackupNameAt(system_clock::time_point time, const std::string& suffix = ".log") {
  // Cuts to milliseconds as the writer does, so the last field has three digits. The unit is
  // written with its full namespace because the variable of the same name already hides the short
  // one here.
  const auto milliseconds = floor<std::chrono::milliseconds>(time);
  const auto day = floor<days>(milliseconds);
  const year_month_day date{day};
  const hh_mm_ss clock{milliseconds - day};
  return fmt::format("app-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count(), suffix);
}

// The name of a backup rotated `age` before START.
std::string BackupName(system_clock::duration age, const std::string& suffix = ".log") {
  // The fixture's clock stands at START, so the age given here is also the age the writer sees: 1h
  // gives app-2024-06-15T09-20-30.456.log.
  return BackupNameAt(START - age, suffix);
}

// The limit is 2 backups with no age limit. The backup of 1h exists both plain and compressed and
// counts once, the one of 2h only compressed, so three files stay for two backups, and 3h and 4h
// go. No rotation takes place: the first write asks for the clean-up by itself.
TEST_F(RotatingWriterTest, CleanUpKeepsTheNewestBackupsCountingCompressedCopiesOnce) {
  const std::set<std::string> kept{"app.log", BackupName(1h), BackupName(1h, ".log.gz"), BackupName(2h, ".log.gz")};
  for (const auto& name : kept) WriteFile(*directory_ / name, "x");
  WriteFile(*directory_ / BackupName(3h), "x");
  WriteFile(*directory_ / BackupName(4h), "x");
  ASSERT_TRUE(Open(100, 2, 0).Write("line\n").has_value());
  FinishCleanUp();
  EXPECT_EQ(Names(), kept);
}

// The age limit is inclusive: exactly 3 days stays, one millisecond more is deleted. Ten backups
// are allowed, so only age decides here, and compressed files fall under it too.
TEST_F(RotatingWriterTest, CleanUpDeletesBackupsOlderThanMaxAge) {
  WriteFile(*directory_ / BackupName(3 * days(1)), "at the limit");
  WriteFile(*directory_ / BackupName(3 * days(1) + 1ms), "just too old");
  WriteFile(*directory_ / BackupName(days(1)), "young");
  WriteFile(*directory_ / BackupName(days(4000), ".log.gz"), "very old");
  ASSERT_TRUE(Open(100, 10, 3).Write("line\n").has_value());
  FinishCleanUp();
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", BackupName(3 * days(1)), BackupName(days(1))}));
}

// Each line fills the 5 bytes, so every write after the first rotates: five writes make four
// backups, and the limit of 3 removes the first.
TEST_F(RotatingWriterTest, FourthRotationDeletesTheOldestBackup) {
  auto& log = Open(5, 3, 14);
  std::vector<std::string> backups;
  for (int i = 0; i < 5; ++i) {
    // The write at second i moves the line i - 1 into a backup named after second i, so
    // `backups[3]` holds "3---".
    if (i > 0) backups.push_back(BackupNameAt(START + seconds(i)));
    clock_.Set(START + seconds(i));
    ASSERT_TRUE(log.Write(std::to_string(i) + "---\n").has_value());
  }
  FinishCleanUp();
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", backups[1], backups[2], backups[3]}));
  EXPECT_EQ(ReadFile(*directory_ / backups[3]), "3---\n");
}

TEST_F(RotatingWriterTest, CleanUpNeverTouchesFilesOutsideTheNamePattern) {
  // Each name misses the pattern by one detail, such as the prefix, the ending, the number of
  // digits or the comma. Some have the right shape but no real time: month 13, hour 24, or 29
  // February in 2021, which is no leap year.
  const std::set<std::string> foreign{"app-2020-01-01T00-00-00.000.txt",     "app-foo.log",
                                      "other-2020-01-01T00-00-00.000.log",   "app2020-01-01T00-00-00.000.log",
                                      "app-2020-13-01T00-00-00.000.log",     "app-2021-02-29T00-00-00.000.log",
                                      "app-2020-01-01T24-00-00.000.log",     "app-2020-01-01T0-00-00.000.log",
                                      "app-2020-01-01T00-00-00.00.log",      "app-2020-01-01T00-00-00,000.log",
                                      "app-2020-01-01T00-00-00.000.log.bak", "app-2020-01-01T00-00-00.000.log.gz.gz"};
  for (const auto& name : foreign) WriteFile(*directory_ / name, "x");
  // The name fits, but it is a directory, and those are left alone.
  fs::create_directory(*directory_ / "app-2020-01-02T00-00-00.000.log");
  // A true backup, years past the limit of one day. Its absence at the end proves that the
  // clean-up did run, without which the other checks would mean nothing.
  WriteFile(*directory_ / "app-2020-01-03T00-00-00.000.log", "old backup");
  ASSERT_TRUE(Open(100, 1, 1).Write("line\n").has_value());
  FinishCleanUp();
  std::set<std::string> expected = foreign;
  expected.insert({"app.log", "app-2020-01-02T00-00-00.000.log"});
  EXPECT_EQ(Names(), expected);
}

struct LimitCase {
  const char* name;
  int maxBackups;
  int maxAge;
  // Ages of the backups that must remain, turned into file names by the test.
  std::set<system_clock::duration> keptAges;
};

class RotatingWriterLimitTest : public RotatingWriterTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(RotatingWriterLimitTest, ZeroOrNegativeMeansNoLimit) {
  // The gap between 3 hours and 30 days lets a limit of 7 days split the list clearly.
  const std::vector<system_clock::duration> ages{1h, 2h, 3h, days(30), days(31)};
  for (const auto age : ages) WriteFile(*directory_ / BackupName(age), "x");
  ASSERT_TRUE(Open(100, GetParam().maxBackups, GetParam().maxAge).Write("line\n").has_value());
  FinishCleanUp();
  std::set<std::string> expected{"app.log"};
  for (const auto age : GetParam().keptAges) expected.insert(BackupName(age));
  EXPECT_EQ(Names(), expected);
}

// Zero and negative values both switch a limit off, each on its own, so the other still works.
// With both set, a backup must pass both: a count of 4 drops the one of 31 days, then 7 days drops
// the one of 30.
INSTANTIATE_TEST_SUITE_P(Cases, RotatingWriterLimitTest,
                         testing::Values(LimitCase{"BothZeroNoCleanUp", 0, 0, {1h, 2h, 3h, days(30), days(31)}},
                                         LimitCase{"NegativeBackupsNoAge", -1, 0, {1h, 2h, 3h, days(30), days(31)}},
                                         LimitCase{"NoBackupsNegativeAge", 0, -1, {1h, 2h, 3h, days(30), days(31)}},
                                         LimitCase{"NegativeBackupsWithAge", -1, 7, {1h, 2h, 3h}},
                                         LimitCase{"BackupsWithNegativeAge", 2, -1, {1h, 2h}},
                                         LimitCase{"CountThenAge", 4, 7, {1h, 2h, 3h}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace extension::logger
