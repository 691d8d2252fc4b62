/*
 * Checks the one-line summary of a scanned message, which gives its byte count, the kind of its
 * content and the line end that closes it, but none of the content itself. Each row pairs raw
 * bytes with the exact text expected.
 */
#include "extension/scanner/message_summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace extension::scanner {
namespace {

// Copies by length, not up to a NUL, so a string with an embedded zero byte keeps it if its length
// is given.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct SummaryCase {
  const char* name;
  std::vector<std::uint8_t> message;
  std::string summary;
};

class SummarizeMessageTest : public testing::TestWithParam<SummaryCase> {};

TEST_P(SummarizeMessageTest, TellsLengthAndKindButNoByteOfTheContent) {
  EXPECT_EQ(SummarizeMessage(GetParam().message), GetParam().summary);
}

// Sizes count bytes, line end included: six two-byte Cyrillic letters and three ASCII characters
// make 15. U+0085 takes two bytes in UTF-8, so that row has 6, and it counts as binary although
// the encoding is valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, SummarizeMessageTest,
    testing::Values(SummaryCase{"Digits", Bytes("770000001234567"), "15 bytes, digits"},
                    SummaryCase{"OneDigit", Bytes("7"), "1 byte, digits"},
                    SummaryCase{"DigitsThenCarriageReturn", Bytes("1234567890\r"), "11 bytes, digits then CR"},
                    SummaryCase{"DigitsThenCrLf", Bytes("1234567890\r\n"), "12 bytes, digits then CR LF"},
                    SummaryCase{"Text", Bytes("ИВАНОВ 12"), "15 bytes, printable text"},
                    SummaryCase{"TextThenNewLine", Bytes("short\n"), "6 bytes, printable text then LF"},
                    SummaryCase{"NulByte", Bytes(std::string("short\0", 6)), "6 bytes, binary"},
                    SummaryCase{"ControlInside", Bytes("12\r34"), "5 bytes, binary"},
                    SummaryCase{"NotUtf8", {'1', 0xFF, '2'}, "3 bytes, binary"},
                    SummaryCase{"C1Control", Bytes("12\u008534"), "6 bytes, binary"},
                    SummaryCase{"BinaryThenLineEnd", {0x02, 0x00, '\r'}, "3 bytes, binary"},
                    SummaryCase{"LineEndAlone", Bytes("\r\n"), "2 bytes, CR LF alone"},
                    SummaryCase{"ControlByte", {0x02}, "1 byte, binary"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace extension::scanner
