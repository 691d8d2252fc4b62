/*
 * Checks how log lines are formatted and where they end up. A Logger formats a message through its
 * sink and writes it there; without a sink, or when the sink refuses, the line goes to standard
 * error, and errors can have a sink of their own. The tests watch both ends: a captured log keeps
 * the accepted lines, and StandardErrorOf collects what reaches standard error. Fake clocks make
 * the dates predictable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extension/logger/logger.h"
#include "tests/unit/captured_log.h"
#include "tests/unit/fake_clock.h"

namespace extension::logger {
namespace {

// 2024-03-05 07:08:09 local time, whatever the time zone of the machine.
std::chrono::system_clock::time_point LocalMorning() {
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from zero, so 2 is March.
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_sec = 9;
  // A negative value lets mktime find out whether daylight saving time applies, so the hour stays
  // 7 in any zone.
  local.tm_isdst = -1;
  // Almost a full second is added to show that the fraction is cut and not rounded: the line must
  // still say 09.
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(999);
}

struct LineCase {
  const char* name;
  std::string message;
  std::string line;
};

class FormatLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(FormatLineTest, PrefixesLocalTimeAndEndsWithOneLineFeed) {
  EXPECT_EQ(FormatLine(LocalMorning(), GetParam().message), GetParam().line);
}

// A line feed is added only when the message does not already end in one. Others are left alone,
// so "a\n\n" keeps both.
INSTANTIATE_TEST_SUITE_P(Cases, FormatLineTest,
                         testing::Values(LineCase{"LineFeedAdded", "Config read error: EOF",
                                                  "2024/03/05 07:08:09 Config read error: EOF\n"},
                                         LineCase{"LineFeedKept", "done\n", "2024/03/05 07:08:09 done\n"},
                                         LineCase{"EmptyMessage", "", "2024/03/05 07:08:09 \n"},
                                         LineCase{"InnerLineFeedsKept", "Config: \nServer config: x",
                                                  "2024/03/05 07:08:09 Config: \nServer config: x\n"},
                                         LineCase{"OnlyLastLineFeedCounts", "a\n\n", "2024/03/05 07:08:09 a\n\n"}),
                         [](const auto& info) { return info.param.name; });

// The message part of every line written to standard error while `log` runs.
std::vector<std::string> StandardErrorOf(const std::function<void()>& log) {
  ::testing::internal::CaptureStderr();
  log();
  std::vector<std::string> messages;
  std::string text = ::testing::internal::GetCapturedStderr();
  // Takes one line at a time from the front. The date and the space after it are 20 characters
  // long, so a line "2024/03/05 07:08:09 done" ends at 24 and gives the 4 characters "done". Each
  // line must therefore begin with a date, and a message with inner line feeds would not fit.
  for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
    messages.push_back(text.substr(std::string_view("2006/01/02 15:04:05 ").size(), end - 20));
  }
  return messages;
}

TEST(LoggerTest, LinesAreDatedByTheClocksCalendarTime) {
  auto clock = std::make_shared<testing_clock::FakeClock>();
  testing_log::CapturedLog log(*clock);
  const auto first = clock->WallNow();
  log.Print("Application: agent");
  // More than a day, so the date has to change as well as the time.
  clock->Advance(std::chrono::hours(25) + std::chrono::seconds(7));
  log.Print("Config: x\n");
  EXPECT_EQ(log.Written(), (std::vector<std::string>{
                               FormatLine(first, "Application: agent"),
                               FormatLine(first + std::chrono::hours(25) + std::chrono::seconds(7), "Config: x\n"),
                           }));
}

TEST(LoggerTest, WithoutASinkLinesGoToStandardError) {
  api::SteadyClock clock;
  Logger log(nullptr, clock);
  EXPECT_EQ(StandardErrorOf([&] { log.Print("Config read error: EOF"); }),
            std::vector<std::string>{"Config read error: EOF"});
}

TEST(LoggerTest, LinesAfterSetSinkToNothingGoToStandardError) {
  testing_log::CapturedLog log;
  const auto written = StandardErrorOf([&] {
    log.Print("kept");
    // Lines accepted earlier can still be read from the captured log after its sink is replaced.
    log.SetSink(nullptr);
    log.Print("on standard error");
  });
  EXPECT_EQ(written, std::vector<std::string>{"on standard error"});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"kept"});
}

// A failure is reported with its reason and the line that met it. "lost 2" meets the same reason
// as "lost 1", so neither it nor the reason is shown again. "lost 3" brings a new reason. The
// success of "kept 2" ends the failure, so the first reason is reported afresh with "lost 4".
TEST(LoggerFailureTest, RefusedLinesAreReportedOnStandardErrorOncePerFailure) {
  testing_log::CapturedLog file;
  const auto reported = StandardErrorOf([&] {
    file.Print("kept 1");
    file.RefuseWith("write agent.log: No space left on device");
    file.Print("lost 1");
    file.Print("lost 2");
    file.RefuseWith("write agent.log: Read-only file system");
    file.Print("lost 3");
    // An empty reason makes the captured log accept lines again.
    file.RefuseWith("");
    file.Print("kept 2");
    file.RefuseWith("write agent.log: No space left on device");
    file.Print("lost 4");
  });
  EXPECT_EQ(reported,
            (std::vector<std::string>{"Log write error: write agent.log: No space left on device", "lost 1",
                                      "Log write error: write agent.log: Read-only file system", "lost 3",
                                      "Log write error: write agent.log: No space left on device", "lost 4"}));
  EXPECT_EQ(file.Lines(), (std::vector<std::string>{"kept 1", "kept 2"}));
}

// A service manager's log as an error sink: keeps what it is given, undated as such a log wants it, or
// refuses it.
class ManagerLogSink final : public Sink {
 public:
  // The lines are shared with the test because the logger takes ownership of the sink, and the
  // test still has to read what arrived.
  ManagerLogSink(std::shared_ptr<std::vector<std::string>> lines, bool refuses)
      : lines_(std::move(lines)), refuses_(refuses) {}
  // Ignores the time and adds no line feed, so the logger must leave the format to the sink that
  // receives the line.
  std::string Format(api::Clock::WallTime, std::string_view message) const override { return std::string(message); }
  api::Status Write(std::string_view line) override {
    if (refuses_) return api::Fail("the event log is full");
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  bool refuses_;
};

TEST(LoggerErrorTest, ErrorsGoToTheErrorSinkInItsOwnFormatAndPrintedLinesDoNot) {
  testing_log::CapturedLog log;
  const auto managerLog = std::make_shared<std::vector<std::string>>();
  log.SetErrorSink(std::make_unique<ManagerLogSink>(managerLog, false));
  log.Print("Application: agent");
  log.Error("lost the service manager");
  EXPECT_EQ(*managerLog, std::vector<std::string>{"lost the service manager"});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Application: agent"});
}

TEST(LoggerErrorTest, WithoutAnErrorSinkErrorsGoDatedWithTheOtherLines) {
  auto clock = std::make_shared<testing_clock::FakeClock>();
  testing_log::CapturedLog log(*clock);
  log.SetErrorSink(std::make_unique<ManagerLogSink>(std::make_shared<std::vector<std::string>>(), false));
  // Setting nothing takes the error sink away again, so the error is dated and written like a
  // printed line.
  log.SetErrorSink(nullptr);
  log.Error("lost the service manager");
  EXPECT_EQ(log.Written(), std::vector<std::string>{FormatLine(clock->WallNow(), "lost the service manager")});
}

// The agent's own log is not where a service manager's failure is looked for: a refused line is lost there
// and nothing goes to standard error.
TEST(LoggerErrorTest, ALineTheErrorSinkRefusesIsLostQuietly) {
  testing_log::CapturedLog log;
  log.SetErrorSink(std::make_unique<ManagerLogSink>(std::make_shared<std::vector<std::string>>(), true));
  EXPECT_TRUE(StandardErrorOf([&] { log.Error("lost the service manager"); }).empty());
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace extension::logger
