/*
 * Two parts of the logger are tested: FormatLine, which builds a line from a time and a message,
 * and Print, which hands lines to the writer installed by SetWriter and falls back to standard
 * error when that writer refuses them. The failure test swaps in a writer it can make fail and
 * captures standard error around the calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extension/logger/logger.h"

namespace extension::logger {
namespace {

// 2024-03-05 07:08:09 local time, whatever the time zone of the machine.
std::chrono::system_clock::time_point LocalMorning() {
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is 124 and 2.
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving time applies.
  local.tm_isdst = -1;
  // The 999 milliseconds prove that the seconds are cut and not rounded: the expected lines still
  // say 07:08:09.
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

// A line feed is added only when the message does not already end in one, so "a\n\n" passes
// unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, FormatLineTest,
                         testing::Values(LineCase{"LineFeedAdded", "Config read error: EOF",
                                                  "2024/03/05 07:08:09 Config read error: EOF\n"},
                                         LineCase{"LineFeedKept", "done\n", "2024/03/05 07:08:09 done\n"},
                                         LineCase{"EmptyMessage", "", "2024/03/05 07:08:09 \n"},
                                         LineCase{"InnerLineFeedsKept", "Config: \nServer config: x",
                                                  "2024/03/05 07:08:09 Config: \nServer config: x\n"},
                                         LineCase{"OnlyLastLineFeedCounts", "a\n\n", "2024/03/05 07:08:09 a\n\n"}),
                         [](const auto& info) { return info.param.name; });

// A log file whose disk fills up and frees again: refuses lines while `failure` is set.
class FlakyWriter final : public Writer {
 public:
  // Serves as both the switch and the error text: empty means that lines are accepted.
  std::string failure;
  std::vector<std::string> lines;

  api::Status Write(std::string_view line) override {
    if (!failure.empty()) return api::Fail(failure);
    lines.emplace_back(line);
    return {};
  }
};

// The message part of every line written to standard error while `log` runs.
std::vector<std::string> StandardErrorOf(const std::function<void()>& log) {
  ::testing::internal::CaptureStderr();
  log();
  std::vector<std::string> messages;
  std::string text = ::testing::internal::GetCapturedStderr();
  // Each pass takes the text up to a line feed and drops the 20-character time prefix. With the
  // line feed at 26, the message is the 6 characters from 20 on, such as "lost 1".
  for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
    messages.push_back(text.substr(std::string_view("2006/01/02 15:04:05 ").size(), end - 20));
  }
  return messages;
}

TEST(LoggerFailureTest, RefusedLinesAreReportedOnStandardErrorOncePerFailure) {
  auto file = std::make_shared<FlakyWriter>();
  SetWriter(file);
  const auto reported = StandardErrorOf([&] {
    Print("kept 1");
    file->failure = "write agent.log: No space left on device";
    Print("lost 1");
    Print("lost 2");
    file->failure = "write agent.log: Read-only file system";
    Print("lost 3");
    file->failure.clear();
    Print("kept 2");
    file->failure = "write agent.log: No space left on device";
    Print("lost 4");
  });
  // The writer is global to the logger, so it is removed before the checks, which may end the test
  // early.
  SetWriter(nullptr);
  // "lost 2" is absent because it failed with the same text as "lost 1". A different text is
  // reported again, and so is the first one after "kept 2" was written in between.
  EXPECT_EQ(reported,
            (std::vector<std::string>{"Log write error: write agent.log: No space left on device", "lost 1",
                                      "Log write error: write agent.log: Read-only file system", "lost 3",
                                      "Log write error: write agent.log: No space left on device", "lost 4"}));
  ASSERT_EQ(file->lines.size(), 2u);
  EXPECT_TRUE(file->lines[1].ends_with(" kept 2\n"));
}

}  // namespace
}  // namespace extension::logger
