/*
 * Checks the reading of a JSON configuration at two levels. DecodeConfig fills a Config from a
 * stream or gives the text of the first error that counts, and ReadJsonValue reports the parts of
 * one JSON value as events and leaves the rest of the stream unread. The decoder tables compare
 * whole Config values and exact error texts. The reader tests record events as words through
 * EventTrace and then look at what remains in the stream.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "extension/config/config_reader.h"
#include "extension/config/json_value.h"

namespace extension::config {
namespace {

using model::config::Config;

// Gives each call a fresh stream, so whatever the decoder leaves unread is lost; the tests of
// ReadJsonValue look at that remainder.
api::Result<Config> Decode(const std::string& text) {
  std::istringstream input(text);
  return DecodeConfig(input);
}

struct DecodeCase {
  const char* name;
  std::string json;
  // Compared as a whole, so a field that should have kept its default fails the test just as a
  // wrong value does.
  Config expected;
};

class DecodeConfigTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeConfigTest, FillsTheFields) {
  const auto config = Decode(GetParam().json);
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(*config, GetParam().expected);
}

// The texts and the numbers all differ from one another, so two fields of the same type that were
// swapped would show. The -1 proves that a negative count is stored and not refused.
const std::string FULL_FILE = R"({
  "server": {"server_port": 8443, "use_ssl": true, "cert_file_path": "c.pem", "key_file_path": "k.pem",
             "use_ws": true, "allowed_hosts": "a.local,b.local:8080"},
  "device": {"serial_port": "/dev/ttyUSB0"},
  "log": {"write_to_file": true, "log_file_path": "logs/agent.log", "max_size": 7, "max_backups": -1, "max_age": 30}
})";

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeConfigTest,
    testing::Values(
        DecodeCase{"EmptyObjectLeavesAllZero", "{}", {}}, DecodeCase{"TopLevelNullLeavesAllZero", "null", {}},
        DecodeCase{"EveryField",
                   FULL_FILE,
                   {.server = {8443, true, "c.pem", "k.pem", true, "a.local,b.local:8080"},
                    .device = {"/dev/ttyUSB0"},
                    .log = {true, "logs/agent.log", 7, -1, 30}}},
        DecodeCase{"LeadingWhiteSpace", " \r\n\t{\"server\":{\"server_port\":1}}", {.server = {.port = 1}}},
        DecodeCase{"KeyInOtherCase",
                   R"({"SERVER":{"Server_Port":8080},"Log":{"MAX_SIZE":2}})",
                   {.server = {.port = 8080}, .log = {.maxSize = 2}}},
        DecodeCase{"KeyWithEscape", R"({"server":{"server\u005fport":9}})", {.server = {.port = 9}}},
        DecodeCase{"MisspelledKeyIgnored", R"({"server":{"server_prt":9}})", {}},
        DecodeCase{
            "UnknownKeysIgnoredAtEveryLevel",
            R"({"x":[1,{"y":null}],"server":{"z":{"server_port":3},"server_port":5},"log":{"w":"v"},"extra":true})",
            {.server = {.port = 5}}},
        DecodeCase{"LaterDuplicateWinsInDocumentOrder",
                   R"({"server":{"server_port":1,"SERVER_PORT":2,"server_port":3}})",
                   {.server = {.port = 3}}},
        DecodeCase{"LaterDuplicateInOtherCaseWins",
                   R"({"server":{"server_port":1,"SERVER_PORT":2}})",
                   {.server = {.port = 2}}},
        DecodeCase{"DuplicateSectionsMerge",
                   R"({"server":{"server_port":1},"server":{"use_ssl":true}})",
                   {.server = {.port = 1, .useSsl = true}}},
        DecodeCase{"NullLeavesFieldUnchanged",
                   R"({"server":{"server_port":7,"server_port":null,"use_ws":null}})",
                   {.server = {.port = 7}}},
        DecodeCase{"NullSectionLeavesSectionUnchanged", R"({"log":{"max_age":4},"log":null})", {.log = {.maxAge = 4}}},
        DecodeCase{
            "TrailingTextNotExamined", "{\"device\":{\"serial_port\":\"COM3\"}} trailing {", {.device = {"COM3"}}},
        DecodeCase{"TrailingTextAfterNullNotExamined", "nullx", {}},
        DecodeCase{"CardReaderInAnyLetterCase",
                   R"({"device":{"Card_Reader":"CardMan 3121","serial_port":"COM3"}})",
                   {.device = {.serialPort = "COM3", .cardReader = "CardMan 3121"}}},
        DecodeCase{"Int32Limits",
                   R"({"log":{"max_size":2147483647,"max_backups":-2147483648,"max_age":-0}})",
                   {.log = {.maxSize = 2147483647, .maxBackups = -2147483648, .maxAge = 0}}},
        DecodeCase{"StringEscapesAndCyrillic",
                   R"({"device":{"serial_port":"C:\\COM\u0033 \"Порт\"\n"}})",
                   {.device = {"C:\\COM3 \"Порт\"\n"}}},
        DecodeCase{"InvalidUtf8BecomesReplacementCharacter",
                   "{\"device\":{\"serial_port\":\"a\xff\xc3"
                   "b\"}}",
                   {.device = {"a\xEF\xBF\xBD\xEF\xBF\xBD"
                               "b"}}},
        DecodeCase{"UnpairedSurrogateBecomesReplacementCharacter",
                   R"({"device":{"serial_port":"\ud800x\udc00"}})",
                   {.device = {"\xEF\xBF\xBDx\xEF\xBF\xBD"}}},
        DecodeCase{
            "SurrogatePairDecoded", R"({"device":{"serial_port":"\ud83d\ude00"}})", {.device = {"\xF0\x9F\x98\x80"}}},
        DecodeCase{"HighSurrogateBeforeOtherEscape",
                   R"({"device":{"serial_port":"\ud800\n"}})",
                   {.device = {"\xEF\xBF\xBD\n"}}},
        DecodeCase{"HighSurrogateBeforePair",
                   R"({"device":{"serial_port":"\ud800\ud83d\ude00"}})",
                   {.device = {"\xEF\xBF\xBD\xF0\x9F\x98\x80"}}},
        DecodeCase{
            "HighSurrogateAtStringEnd", R"({"device":{"serial_port":"x\ud800"}})", {.device = {"x\xEF\xBF\xBD"}}},
        DecodeCase{"NulEscapeKept", R"({"device":{"serial_port":"a\u0000b"}})", {.device = {std::string("a\0b", 3)}}},
        DecodeCase{"CutSequenceBeforeEscape",
                   "{\"device\":{\"serial_port\":\"\xC3\\u00e9\"}}",
                   {.device = {"\xEF\xBF\xBD\xC3\xA9"}}},
        DecodeCase{"EncodedSurrogateBytesEachReplaced",
                   "{\"device\":{\"serial_port\":\"\xED\xA0\x80\"}}",
                   {.device = {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        DecodeCase{"InvalidUtf8InKeyMatchesNothing",
                   "{\"server\":{\"server_port\xFF\":1,\"use_ws\":true}}",
                   {.server = {.useWs = true}}},
        DecodeCase{"SectionsInOtherCaseMerge",
                   R"({"Server":{"server_port":1},"SERVER":{"use_ws":true},"server":{"server_port":2}})",
                   {.server = {.port = 2, .useWs = true}}},
        DecodeCase{"TinyNumberUnderIgnoredKey", R"({"x":1e-999,"server":{"server_port":1}})", {.server = {.port = 1}}},
        DecodeCase{"LargestDoubleUnderIgnoredKey", R"({"x":[1.7976931348623157e308,-0,0.5E+3]})", {}},
        DecodeCase{"LongIntegerUnderIgnoredKey", R"({"x":1)" + std::string(300, '0') + "}", {}},
        DecodeCase{"DeepNestingUnderIgnoredKey",
                   R"({"x":)" + std::string(MAX_JSON_DEPTH - 1, '[') + std::string(MAX_JSON_DEPTH - 1, ']') +
                       R"(,"server":{"server_port":4}})",
                   {.server = {.port = 4}}},
        DecodeCase{"SettingNamesBelowASettingIgnored",
                   R"({"server":{"x":{"server":{"server_port":"a"}},"server_port":6}})",
                   {.server = {.port = 6}}}),
    [](const auto& info) { return info.param.name; });

struct ErrorCase {
  const char* name;
  std::string json;
  // The complete text, so any change of wording in the decoder has to be made here too.
  std::string error;
};

// Serves two tables, Syntax and Types; their prefixes keep the test names apart.
class DecodeConfigErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeConfigErrorTest, GivesTheDecoderError) {
  const auto config = Decode(GetParam().json);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text, GetParam().error);
}

// "EOF" is kept for input with no value at all; input cut inside a value gives "unexpected EOF".
// The byte order mark is reported by its first byte, 0xEF, shown as the character U+00EF, which is
// C3 AF in UTF-8. In "01" the zero is already a complete number, so the 1 is what follows the
// pair. MAX_JSON_DEPTH open brackets are allowed and one more is refused. A syntax error anywhere
// in the value beats an earlier type or range error, so those must be held back until the value
// has been read to its end.
INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeConfigErrorTest,
    testing::Values(
        ErrorCase{"EmptyFile", "", "EOF"}, ErrorCase{"OnlyWhiteSpace", " \n\t\r ", "EOF"},
        ErrorCase{"OpenObject", "{", "unexpected EOF"}, ErrorCase{"MissingValue", R"({"server":)", "unexpected EOF"},
        ErrorCase{"CutLiteral", "tru", "unexpected EOF"}, ErrorCase{"CutNumber", "-", "unexpected EOF"},
        ErrorCase{"CutString", R"("abc)", "unexpected EOF"},
        ErrorCase{"BadFirstCharacter", "x", "invalid character 'x' looking for beginning of value"},
        ErrorCase{"ByteOrderMark", "\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
        ErrorCase{"SingleQuote", "'a'", R"(invalid character '\'' looking for beginning of value)"},
        ErrorCase{"ControlCharacterAsValue", "{\"a\":\x01}",
                  R"(invalid character '\x01' looking for beginning of value)"},
        ErrorCase{"KeyNotString", "{x", "invalid character 'x' looking for beginning of object key string"},
        ErrorCase{"TrailingComma", R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        ErrorCase{"MissingColon", R"({"a" 1})", "invalid character '1' after object key"},
        ErrorCase{"MissingComma", R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
        ErrorCase{"LeadingZero", R"({"a":01})", "invalid character '1' after object key:value pair"},
        ErrorCase{"ArrayMissingComma", "[1 2]", "invalid character '2' after array element"},
        ErrorCase{"LineFeedInString", "{\"a\":\"x\ny\"}", R"(invalid character '\n' in string literal)"},
        ErrorCase{"BadEscape", R"({"a":"\q"})", "invalid character 'q' in string escape code"},
        ErrorCase{"BadUnicodeEscape", R"({"a":"\u12g4"})",
                  R"(invalid character 'g' in \u hexadecimal character escape)"},
        ErrorCase{"MinusWithoutDigit", R"({"a":-x})", "invalid character 'x' in numeric literal"},
        ErrorCase{"PointWithoutDigit", R"({"a":1.x})", "invalid character 'x' after decimal point in numeric literal"},
        ErrorCase{"ExponentWithoutDigit", R"({"a":1e+x})", "invalid character 'x' in exponent of numeric literal"},
        ErrorCase{"BadTrue", R"({"a":trux})", "invalid character 'x' in literal true (expecting 'e')"},
        ErrorCase{"BadFalse", R"({"a":fals})", "invalid character '}' in literal false (expecting 'e')"},
        ErrorCase{"BadNull", R"({"a":nul})", "invalid character '}' in literal null (expecting 'l')"},
        ErrorCase{"TooDeep", std::string(MAX_JSON_DEPTH + 1, '['), "invalid character '[' exceeded max depth"},
        ErrorCase{"DeepestAllowedButCut", std::string(MAX_JSON_DEPTH, '['), "unexpected EOF"},
        ErrorCase{"SyntaxErrorWinsOverEarlierTypeError", R"({"server":{"server_port":"1"}, x)",
                  "invalid character 'x' looking for beginning of object key string"},
        ErrorCase{"CutShortAfterTypeError", R"({"server":{"server_port":"1"})", "unexpected EOF"},
        ErrorCase{"SyntaxErrorWinsOverEarlierRangeError", R"({"x":1e999,y})",
                  "invalid character 'y' looking for beginning of object key string"}),
    [](const auto& info) { return info.param.name; });

// Among type and range errors the first in the document wins. A number too large for a double is a
// range error only under an ignored key; for a setting it is a type error. An int32 field takes
// plain integers alone, so 1e2 and even -0.0 are refused, and the number is quoted. A quoted
// number is cut to 100 characters with its full length added: 1, 400 zeros and "e999" make 405. "5
// x" shows that text after the first value does not matter here either.
INSTANTIATE_TEST_SUITE_P(
    Types, DecodeConfigErrorTest,
    testing::Values(
        ErrorCase{"StringForInt", R"({"server":{"server_port":"5000"}})",
                  "json: cannot unmarshal string into config field server.server_port of type int32"},
        ErrorCase{"NumberForBool", R"({"server":{"use_ssl":1}})",
                  "json: cannot unmarshal number into config field server.use_ssl of type bool"},
        ErrorCase{"BoolForString", R"({"device":{"serial_port":true}})",
                  "json: cannot unmarshal bool into config field device.serial_port of type string"},
        ErrorCase{"NumberForCardReader", R"({"device":{"card_reader":1}})",
                  "json: cannot unmarshal number into config field device.card_reader of type string"},
        ErrorCase{"StringForBool", R"({"log":{"write_to_file":"true"}})",
                  "json: cannot unmarshal string into config field log.write_to_file of type bool"},
        ErrorCase{"FractionForInt", R"({"log":{"max_size":1.5}})",
                  "json: cannot unmarshal number 1.5 into config field log.max_size of type int32"},
        ErrorCase{"ExponentForInt", R"({"log":{"max_size":1e2}})",
                  "json: cannot unmarshal number 1e2 into config field log.max_size of type int32"},
        ErrorCase{"AboveInt32", R"({"server":{"server_port":2147483648}})",
                  "json: cannot unmarshal number 2147483648 into config field server.server_port of type int32"},
        ErrorCase{"BelowInt32", R"({"server":{"server_port":-2147483649}})",
                  "json: cannot unmarshal number -2147483649 into config field server.server_port of type int32"},
        ErrorCase{
            "BeyondInt64", R"({"server":{"server_port":99999999999999999999}})",
            "json: cannot unmarshal number 99999999999999999999 into config field server.server_port of type int32"},
        ErrorCase{"BeyondDoubleForInt", R"({"server":{"server_port":1e999}})",
                  "json: cannot unmarshal number 1e999 into config field server.server_port of type int32"},
        ErrorCase{"BeyondDoubleForString", R"({"device":{"serial_port":-1e999}})",
                  "json: cannot unmarshal number into config field device.serial_port of type string"},
        ErrorCase{"BeyondDoubleIgnoredKey", R"({"x":1e999})", "json: number 1e999 out of range"},
        ErrorCase{"HugeNumberQuotedShort", R"({"server":{"server_port":)" + std::string(1'000'000, '9') + "}}",
                  "json: cannot unmarshal number " + std::string(100, '9') +
                      "... (1000000 characters) into config field server.server_port of type int32"},
        ErrorCase{"HugeIgnoredNumberQuotedShort", R"({"x":1)" + std::string(400, '0') + "e999}",
                  "json: number 1" + std::string(99, '0') + "... (405 characters) out of range"},
        ErrorCase{"ObjectForInt", R"({"server":{"server_port":{"a":1}}})",
                  "json: cannot unmarshal object into config field server.server_port of type int32"},
        ErrorCase{"ArrayForString", R"({"server":{"allowed_hosts":["a","b"]}})",
                  "json: cannot unmarshal array into config field server.allowed_hosts of type string"},
        ErrorCase{"NumberForSection", R"({"server":5})",
                  "json: cannot unmarshal number into config field server of type ServerConfig"},
        ErrorCase{"StringForSection", R"({"device":"COM3"})",
                  "json: cannot unmarshal string into config field device of type DeviceConfig"},
        ErrorCase{"ArrayForSection", R"({"log":[]})",
                  "json: cannot unmarshal array into config field log of type LogConfig"},
        ErrorCase{"TopLevelArray", "[{}]", "json: cannot unmarshal array into config value of type Config"},
        ErrorCase{"TopLevelNumber", "5 x", "json: cannot unmarshal number into config value of type Config"},
        ErrorCase{"TopLevelString", R"("conf")", "json: cannot unmarshal string into config value of type Config"},
        ErrorCase{"TopLevelBool", "true", "json: cannot unmarshal bool into config value of type Config"},
        ErrorCase{"PathUsesTheFieldKeyNotTheDocumentKey", R"({"SERVER":{"Server_Port":"1"}})",
                  "json: cannot unmarshal string into config field server.server_port of type int32"},
        ErrorCase{"FirstTypeErrorWins", R"({"server":{"use_ssl":1,"server_port":"x"}})",
                  "json: cannot unmarshal number into config field server.use_ssl of type bool"},
        ErrorCase{"TypeErrorWinsOverLaterRangeError", R"({"server":{"use_ssl":1},"x":1e999})",
                  "json: cannot unmarshal number into config field server.use_ssl of type bool"},
        ErrorCase{"RangeErrorWinsOverLaterTypeError", R"({"x":1e999,"server":{"use_ssl":1}})",
                  "json: number 1e999 out of range"},
        ErrorCase{"BeyondDoubleNegativeIgnoredKey", R"({"x":[-1e999]})", "json: number -1e999 out of range"},
        ErrorCase{"LongIntegerBeyondDoubleIgnoredKey", R"({"x":1)" + std::string(400, '0') + "}",
                  "json: number 1" + std::string(99, '0') + "... (401 characters) out of range"},
        ErrorCase{"BeyondDoubleInArrayForSetting", R"({"server":{"allowed_hosts":[1e999]}})",
                  "json: cannot unmarshal array into config field server.allowed_hosts of type string"},
        ErrorCase{"NegativeZeroFractionForInt", R"({"log":{"max_size":-0.0}})",
                  "json: cannot unmarshal number -0.0 into config field log.max_size of type int32"},
        ErrorCase{"ExponentOfZeroForInt", R"({"log":{"max_size":0e0}})",
                  "json: cannot unmarshal number 0e0 into config field log.max_size of type int32"},
        ErrorCase{"DeepestAllowedArray", std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']'),
                  "json: cannot unmarshal array into config value of type Config"}),
    [](const auto& info) { return info.param.name; });

// The events of a read as text, one word each: "{", "}", "[", "]", key:<name>, string:<value>, number:<text>,
// true, false and null.
class EventTrace final : public JsonEvents {
 public:
  // Valid for as long as the trace lives; each later event extends the same string.
  const std::string& Text() const { return text_; }

  void BeginObject() override { Add("{"); }
  // Comes after the escapes are decoded and before the events of the key's value. Duplicates are
  // not filtered, so the receiver decides which one wins.
  void Key(std::string name) override { Add("key:" + name); }
  // Carries no name, so a receiver that needs its place in the document has to keep track of the
  // nesting itself.
  void EndObject() override { Add("}"); }
  void BeginArray() override { Add("["); }
  void EndArray() override { Add("]"); }
  // The value is added unquoted, so a space inside it looks like a word break: "b c" is traced as
  // "string:b c".
  void String(std::string value) override { Add("string:" + value); }
  // Arrives as the characters of the document, not as a converted value. That keeps "0.10" and a
  // 20-digit integer exact and leaves the range check to the receiver.
  void Number(const std::string& value) override { Add("number:" + value); }
  void Bool(bool value) override { Add(value ? "true" : "false"); }
  void Null() override { Add("null"); }

 private:
  // The space goes before each word except the first, so the trace has none at either end and can
  // be compared directly.
  void Add(const std::string& word) { text_ += (text_.empty() ? "" : " ") + word; }

  // Being empty is how Add recognises the first word.
  std::string text_;
};

struct RemainderCase {
  const char* name;
  std::string input;
  std::string events;
  // Shows how far the reader went, which the events alone cannot tell.
  std::string remainder;  // what is still unread in the stream
};

class ReadJsonValueTest : public testing::TestWithParam<RemainderCase> {};

// The reader must not take more from the stream than the value needs, so that a caller can go on
// from there.
TEST_P(ReadJsonValueTest, ReadsNothingBeyondTheFirstValue) {
  std::istringstream input(GetParam().input);
  EventTrace trace;
  const auto read = ReadJsonValue(input, trace);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(trace.Text(), GetParam().events);
  // Stream buffer iterators do not skip white space, so a remaining blank is seen. They also work
  // when the reader has already met the end of the stream, where formatted input would fail.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(input), {}), GetParam().remainder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJsonValueTest,
    testing::Values(
        RemainderCase{"Object", " {\"a\":[1]}{\"b\"", "{ key:a [ number:1 ] }", "{\"b\""},
        RemainderCase{"Array", "[]]", "[ ]", "]"},
        // Any value but an object or array ends only at the byte after it, which is read but not kept.
        RemainderCase{"String", "\"s\"\"t\"", "string:s", "t\""}, RemainderCase{"Number", "12 34", "number:12", "34"},
        RemainderCase{"NumberAtEnd", "12", "number:12", ""},
        RemainderCase{"Literal", "null garbage", "null", "garbage"},
        // The parts of a value, each as soon as it is read.
        RemainderCase{"EveryKind", R"({"a":[true,false,null,"s",-1.5e+3],"b":{}})",
                      "{ key:a [ true false null string:s number:-1.5e+3 ] key:b { } }", ""},
        RemainderCase{"DuplicateKeysEachGiven", R"({"k":1,"K":2,"k":3})",
                      "{ key:k number:1 key:K number:2 key:k number:3 }", ""},
        RemainderCase{"NumbersAsWritten", "[-0,0.10,1E-7,99999999999999999999]",
                      "[ number:-0 number:0.10 number:1E-7 number:99999999999999999999 ]", ""},
        RemainderCase{"EscapesDecoded", R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20ac"])",
                      "[ string:\"\\/\b\f\n\r\t string:A\xC3\xA9\xE2\x82\xAC ]", ""},
        RemainderCase{"KeyDecodedLikeAString", R"({"\u006b\ud800":0})", "{ key:k\xEF\xBF\xBD number:0 }", ""},
        RemainderCase{"LoneLowSurrogate", R"("\udc00\ud800\udc00")", "string:\xEF\xBF\xBD\xF0\x90\x80\x80", ""},
        RemainderCase{"WhiteSpaceBetweenParts", " [ 1 , { \"a\" : \"b c\" } ] ", "[ number:1 { key:a string:b c } ]",
                      " "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace extension::config
