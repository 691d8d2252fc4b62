/*
 * Tests the JSON text exchanged with a page. Outgoing messages are compared as whole strings, so
 * key order, spacing, escapes and the closing line feed are all fixed here. Incoming text is
 * decoded into a record that outlives the single message: a message changes only the fields it
 * carries, and a failed one leaves the compared field as it was. The decoding cases therefore
 * start from a given record and state what it holds afterwards.
 */
#include "extension/websocket/message.h"

#include <gtest/gtest.h>

namespace extension::websocket {
namespace {

TEST(EncodeMessageTest, ReadersMessageIsCompactJsonEndedByOneLineFeed) {
  const model::CardReaders message{"readers", {{"Reader <1>", true}, {"scanner", false}}};
  EXPECT_EQ(EncodeMessage(message),
            "{\"type\":\"readers\",\"data\":[{\"name\":\"Reader \\u003c1\\u003e\",\"card\":true},"
            "{\"name\":\"scanner\",\"card\":false}]}\n");
}

TEST(EncodeMessageTest, DataMessageCarriesTheWholeRecordEndedByOneLineFeed) {
  model::Policy policy;
  policy.device = "BARCODE_SCANNER";
  policy.card = "card";
  policy.name = "Иван";
  policy.gender = 2;
  policy.number = "1234&5";
  EXPECT_EQ(EncodeMessage(model::CardData{"data", policy}),
            "{\"type\":\"data\",\"data\":{\"device\":\"BARCODE_SCANNER\",\"card\":\"card\",\"name\":\"Иван\","
            "\"surname\":\"\",\"patronymic\":\"\",\"birthDate\":\"\",\"gender\":2,\"policyType\":\"\","
            "\"policyNumber\":\"1234\\u00265\",\"policyIssueDate\":\"\",\"insuranceAccountNumber\":\"\"}}\n");
}

struct DecodeCase {
  const char* name;
  const char* before;  // the record's type before the message
  // Holds its own length, unlike a char pointer, because one case has a NUL inside the text.
  std::string text;
  bool ok;
  // Equal to `before` in every case that fails.
  const char* after;  // the record's type afterwards
};

class DecodeInputMessageTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeInputMessageTest, DecodesIntoTheKeptRecord) {
  model::InputMessage record{GetParam().before};
  const auto decoded = DecodeInputMessage(GetParam().text, record);
  // The error may be read only when decoding failed, hence the choice before its text is printed.
  EXPECT_EQ(decoded.has_value(), GetParam().ok) << (decoded ? "" : decoded.error().text);
  EXPECT_EQ(record.type, GetParam().after);
}

// Keys match in any letter case while values keep theirs: "TyPe" is found, and "Readers" stays
// "Readers". A null is accepted and changes nothing, but an empty string replaces "hello". Only
// the first JSON value is read, so garbage after it does no harm, whereas an object cut short
// fails. The NUL case passes the length 19 because the string would otherwise end at the NUL and
// the case would test truncated text instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeInputMessageTest,
    testing::Values(
        DecodeCase{"Readers", "", R"({"type":"readers"})", true, "readers"},
        DecodeCase{"KeyInAnyCase", "", R"({"TyPe":"readers"})", true, "readers"},
        DecodeCase{"ValueCaseKept", "", R"({"type":"Readers"})", true, "Readers"},
        DecodeCase{"OtherKeysIgnored", "", R"({"id":1,"x":{"type":5},"type":"readers","y":[1]})", true, "readers"},
        DecodeCase{"LastMatchingKeyWins", "", R"({"type":"a","TYPE":"readers"})", true, "readers"},
        DecodeCase{"LastMatchingKeyWinsInDocumentOrder", "", R"({"type":"a","Type":"b","type":"c"})", true, "c"},
        DecodeCase{"MissingKeyKeepsPreviousType", "hello", R"({"other":"x"})", true, "hello"},
        DecodeCase{"EmptyObjectKeepsPreviousType", "hello", "{}", true, "hello"},
        DecodeCase{"NullTypeChangesNothing", "hello", R"({"type":null})", true, "hello"},
        DecodeCase{"NullMessageChangesNothing", "hello", "null", true, "hello"},
        DecodeCase{"OnlyFirstValueRead", "", R"({"type":"readers"} {"type":"x"})", true, "readers"},
        DecodeCase{"GarbageAfterFirstValueIgnored", "", R"( {"type":"readers"}garbage)", true, "readers"},
        DecodeCase{"EmptyStringType", "hello", R"({"type":""})", true, ""},
        DecodeCase{"NumberTypeFails", "hello", R"({"type":1})", false, "hello"},
        DecodeCase{"BooleanTypeFails", "hello", R"({"type":true})", false, "hello"},
        DecodeCase{"ObjectTypeFails", "hello", R"({"type":{"a":"readers"}})", false, "hello"},
        DecodeCase{"ArrayTypeFails", "hello", R"({"type":["readers"]})", false, "hello"},
        DecodeCase{"StringMessageFails", "hello", R"("readers")", false, "hello"},
        DecodeCase{"NumberMessageFails", "hello", "42", false, "hello"},
        DecodeCase{"ArrayMessageFails", "hello", R"([{"type":"readers"}])", false, "hello"},
        DecodeCase{"NotJsonFails", "hello", "readers", false, "hello"},
        DecodeCase{"TruncatedFails", "hello", R"({"type":"readers")", false, "hello"},
        DecodeCase{"EmptyMessageFails", "hello", "", false, "hello"},
        DecodeCase{"BlankMessageFails", "hello", " \n", false, "hello"},
        DecodeCase{"NulInsideFails", "hello", std::string("{\"type\":\"rea\0ders\"}", 19), false, "hello"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// The removed message has no "data" key at all. In the error text the line feed turns into the two
// characters \n, so the only real line feed is the one that ends the message.
TEST(EncodeMessageTest, MessagesOfChangesAreCompactJsonEndedByOneLineFeed) {
  EXPECT_EQ(EncodeRemovedMessage(), "{\"type\":\"removed\"}\n");
  EXPECT_EQ(EncodeErrorMessage("Card read data error (\"6A82\")\n"),
            "{\"type\":\"error\",\"data\":\"Card read data error (\\\"6A82\\\")\\n\"}\n");
}

struct EventsCase {
  const char* name;
  int before;  // the record's level before the message
  std::string text;
  bool ok;
  int after;
};

class DecodeEventsTest : public testing::TestWithParam<EventsCase> {};

// "events" was one of the keys that decoding ignored: a value that is not a whole number must still be
// ignored, never fail a message that was served before.
TEST_P(DecodeEventsTest, SetsTheLevelOnlyFromAWholeNumber) {
  // The type starts empty, so finding "readers" afterwards proves that this message set it.
  model::InputMessage record{"", GetParam().before};
  const auto decoded = DecodeInputMessage(GetParam().text, record);
  EXPECT_EQ(decoded.has_value(), GetParam().ok) << (decoded ? "" : decoded.error().text);
  EXPECT_EQ(record.events, GetParam().after);
  // A failed message sets no type, so there is nothing to compare; on success the type must arrive
  // whatever "events" held.
  if (GetParam().ok) {
    EXPECT_EQ(record.type, "readers");
  }
}

// Whole numbers are held within 0 to 2: 18446744073709551615, the largest unsigned 64-bit number,
// gives 2 and -7 gives 0. Ignored values leave the level alone, which NullIgnored shows by
// starting and ending at 2. Only keys of the outer object count. In the last case "events":2
// stands before the point where the text breaks off, yet the level stays 0, so a value must not
// reach the record before the object has parsed to its end.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeEventsTest,
    testing::Values(EventsCase{"Two", 0, R"({"type":"readers","events":2})", true, 2},
                    EventsCase{"BeforeType", 0, R"({"events":2,"type":"readers"})", true, 2},
                    EventsCase{"KeyInAnyCase", 0, R"({"type":"readers","EVENTS":2})", true, 2},
                    EventsCase{"Absent", 0, R"({"type":"readers"})", true, 0},
                    EventsCase{"AbsentKeepsPrevious", 2, R"({"type":"readers"})", true, 2},
                    EventsCase{"LastKeyWins", 0, R"({"type":"readers","events":2,"Events":1})", true, 1},
                    EventsCase{"HugeIsTheHighestKnown", 0, R"({"type":"readers","events":18446744073709551615})", true,
                               2},
                    EventsCase{"NegativeIsNone", 2, R"({"type":"readers","events":-7})", true, 0},
                    EventsCase{"StringIgnored", 0, R"({"type":"readers","events":"2"})", true, 0},
                    EventsCase{"FractionIgnored", 0, R"({"type":"readers","events":2.5})", true, 0},
                    EventsCase{"ObjectIgnored", 0, R"({"type":"readers","events":{"events":2}})", true, 0},
                    EventsCase{"NestedKeyIgnored", 0, R"({"type":"readers","x":{"events":2}})", true, 0},
                    EventsCase{"NullIgnored", 2, R"({"type":"readers","events":null})", true, 2},
                    EventsCase{"FailedMessageChangesNothing", 0, R"({"type":"readers","events":2,)", false, 0}),
    [](const testing::TestParamInfo<EventsCase>& info) { return std::string(info.param.name); });

TEST(DecodeInputMessageErrorTest, EmptyMessageIsAnUnexpectedEndOfInput) {
  model::InputMessage record;
  const auto decoded = DecodeInputMessage("", record);
  // Must stop the test on success, since there would be no error to read on the next line.
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "unexpected end of input");
}

TEST(DecodeInputMessageErrorTest, SyntaxErrorNamesWhereItIsWithoutInternalIds) {
  model::InputMessage record;
  const auto decoded = DecodeInputMessage("{x", record);
  ASSERT_FALSE(decoded);
  // Columns count from 1, so the x in "{x" is at column 2. Only the start is compared, which
  // leaves the rest of the parser's wording free to change.
  EXPECT_TRUE(decoded.error().text.starts_with("parse error at line 1, column 2")) << decoded.error().text;
}

}  // namespace
}  // namespace extension::websocket
