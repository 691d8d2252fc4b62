/*
 * Pins down the exact JSON text that EncodeJson produces, byte for byte, since the pages that read
 * it depend on member names, order and types. A table covers the escaping of single strings; the
 * later tests encode whole policies, reader lists and the messages that wrap them.
 */
#include "extension/webserver/json.h"

#include <gtest/gtest.h>

namespace extension::webserver {
namespace {

// The input is a std::string rather than a C string so that it can carry a zero byte, as the
// other_controls case does by giving its length of 3.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;
};

class JsonEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, EncodesString) { EXPECT_EQ(EncodeJson(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonEscapeTest,
    testing::Values(EscapeCase{"plain", "abc", "\"abc\""}, EscapeCase{"cyrillic_kept", "Иванов Ё", "\"Иванов Ё\""},
                    EscapeCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                    EscapeCase{"html_characters", "<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
                    EscapeCase{"line_separators", "x\u2028y\u2029z", "\"x\\u2028y\\u2029z\""},
                    EscapeCase{"short_control_escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
                    EscapeCase{"other_controls", std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
                    EscapeCase{"invalid_byte",
                               "a\xff"
                               "b",
                               "\"a\\ufffdb\""},
                    EscapeCase{"each_invalid_byte_once", "\xc3\x28\xe2\x82", "\"\\ufffd(\\ufffd\\ufffd\""},
                    EscapeCase{"overlong_slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
                    EscapeCase{"surrogate_half", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
                    EscapeCase{"four_byte_kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
                    EscapeCase{"delete_kept", "\x7f", "\"\x7f\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty members are still written, as "" or 0, so a reader of the JSON can count on the keys being
// there.
TEST(JsonRecordTest, EmptyPolicyHasAllElevenMembers) {
  EXPECT_EQ(EncodeJson(model::Policy{}),
            R"({"device":"","card":"","name":"","surname":"","patronymic":"","birthDate":"","gender":0,)"
            R"("policyType":"","policyNumber":"","policyIssueDate":"","insuranceAccountNumber":""})");
}

TEST(JsonRecordTest, PolicyMembersInFieldOrderWithNumericGender) {
  // The values are given by position, so reordering string fields in model::Policy would still
  // compile and put them under the wrong keys; this test would then fail.
  const model::Policy policy{"CARD_READER", "MHICard",          "Иван",       "Петров", "Сергеевич", "25.12.1980", 2,
                             "OMS20",       "1234567890123456", "01.02.2005", "123"};
  EXPECT_EQ(EncodeJson(policy),
            R"({"device":"CARD_READER","card":"MHICard","name":"Иван","surname":"Петров","patronymic":"Сергеевич",)"
            R"("birthDate":"25.12.1980","gender":2,"policyType":"OMS20","policyNumber":"1234567890123456",)"
            R"("policyIssueDate":"01.02.2005","insuranceAccountNumber":"123"})");
}

TEST(JsonRecordTest, ReaderListKeepsOrderAndBooleans) {
  // The name holds angle brackets to show that strings inside records get the same escaping as
  // single ones.
  EXPECT_EQ(EncodeJson(std::vector<model::Reader>{{"R <1>", false}, {"scanner", true}}),
            R"([{"name":"R \u003c1\u003e","card":false},{"name":"scanner","card":true}])");
  EXPECT_EQ(EncodeJson(std::vector<model::Reader>{}), "[]");
}

TEST(JsonRecordTest, MessagesWrapTypeAndData) {
  EXPECT_EQ(EncodeJson(model::CardReaders{"readers", {{"scanner", true}}}),
            R"({"type":"readers","data":[{"name":"scanner","card":true}]})");
  // The outer data is the message and the inner one its policy. Only the two ends of the text are
  // compared, as the members between them are checked above.
  model::CardData data{"data", {}};
  data.data.number = "1";
  EXPECT_TRUE(EncodeJson(data).starts_with(R"({"type":"data","data":{"device":"",)"));
  EXPECT_TRUE(EncodeJson(data).ends_with(R"("policyNumber":"1","policyIssueDate":"","insuranceAccountNumber":""}})"));
}

}  // namespace
}  // namespace extension::webserver
