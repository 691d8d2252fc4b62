/*
 * Checks how StrayMessages deals with input that was not the page's announcement: which messages
 * get a log line, when a page has sent too many, and how a message's type is made fit for the log.
 * Each Note call is given its time, so a minute passes without any waiting.
 */
#include "extension/websocket/stray_messages.h"

#include <gtest/gtest.h>

namespace extension::websocket {
namespace {

using namespace std::chrono_literals;

const StrayMessages::TimePoint START{std::chrono::hours(1000)};

TEST(StrayMessagesTest, AFewLinesAMinuteThenACountOfThoseLeftOut) {
  StrayMessages strays;
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    if (auto line = strays.Note({"m" + std::to_string(i)}, START + std::chrono::seconds(i))) lines.push_back(*line);
  }
  // 61 s after the first message a line is given again, and it counts m3 and m4, which got none.
  if (auto line = strays.Note({"late"}, START + 61s)) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Received incorrect input message: Type - m0", "Received incorrect input message: Type - m1",
                       "Received incorrect input message: Type - m2",
                       "Received incorrect input message: Type - late (2 more left out before it)"}));
  EXPECT_FALSE(strays.TooMany());
}

TEST(StrayMessagesTest, ThePageGoesAfterSixteenAndTheLineSaysSo) {
  StrayMessages strays;
  for (int i = 0; i < StrayMessages::MOST_MESSAGES; ++i) {
    EXPECT_FALSE(strays.TooMany());
    (void)strays.Note({"x"}, START);
  }
  EXPECT_TRUE(strays.TooMany());
  // All 16 came at one moment and three got a line, so 16 - 3 = 13 are not logged.
  EXPECT_EQ(strays.ClosingLine(),
            "Websocket page closed: 16 messages that were not its announcement (13 of them not logged)");
}

TEST(StrayMessagesTest, ThePagesTextIsEscapedAndCut) {
  StrayMessages strays;
  EXPECT_EQ(strays.Note({"a\nb\x1b\"c\\"}, START), "Received incorrect input message: Type - a\\nb\\x1b\"c\\\\");
  EXPECT_EQ(strays.Note({std::string(150, 'z')}, START),
            "Received incorrect input message: Type - " + std::string(100, 'z') + "... (150 bytes)");
}

}  // namespace
}  // namespace extension::websocket
