/*
 * Checks the TLV parser, which turns card bytes into a map from hex tag to value. One call reads
 * one level; nested elements are reached by looking up a value and parsing it again. Truncated
 * input is tolerated, and the one failure tested is a missing input, which is what a lookup of an
 * absent tag passes on.
 */
#include "extension/card_reader/tlv/tlv.h"

#include <gtest/gtest.h>

namespace extension::card_reader::tlv {
namespace {

struct ParseCase {
  const char* name;
  Bytes input;
  Map expected;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesTheElementsOfOneLevel) {
  const auto& c = GetParam();
  const auto parsed = Parse(std::span<const std::uint8_t>(c.input));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, c.expected);
}

// A first tag byte whose low five bits are all set, such as 5F or DF, takes a second byte. Keys
// are lower-case hex without padding, so 9F 02 becomes 9f2. A length byte of 81 means the next
// byte is the length; other values stand for themselves, so 82 is 130. A value running past the
// end is cut short, while an element without a length is dropped. The status word 90 00 reads as
// tag 90 with no value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(ParseCase{"EmptyInput", {}, {}},
                      ParseCase{"OuterElementAndStatusWord",
                                {0x70, 0x05, 0xDF, 0x11, 0x02, 0xC0, 0xC1, 0x90, 0x00},
                                {{"70", {0xDF, 0x11, 0x02, 0xC0, 0xC1}}, {"90", {}}}},
                      ParseCase{"TwoByteTag", {0xDF, 0x11, 0x02, 0xC0, 0xC1}, {{"df11", {0xC0, 0xC1}}}},
                      ParseCase{"LongLengthMarker",
                                {0x62, 0x81, 0x04, 0x5F, 0x25, 0x01, 0x02, 0x90, 0x00},
                                {{"62", {0x5F, 0x25, 0x01, 0x02}}, {"90", {}}}},
                      ParseCase{"SecondTagByteWithoutLeadingZero", {0x9F, 0x02, 0x01, 0x07}, {{"9f2", {0x07}}}},
                      ParseCase{"OneDigitTag", {0x05, 0x01, 0xAA}, {{"5", {0xAA}}}},
                      ParseCase{"TwoByteTagOfSmallBytes", {0x5F, 0x05, 0x00}, {{"5f5", {}}}},
                      ParseCase{"ZeroTag", {0x00, 0x00}, {{"0", {}}}},
                      ParseCase{"ZeroLengthIsPresent", {0x5F, 0x25, 0x00, 0x90, 0x00}, {{"5f25", {}}, {"90", {}}}},
                      ParseCase{"LengthPastTheEndIsCutShort", {0x70, 0x10, 0x01, 0x02}, {{"70", {0x01, 0x02}}}},
                      ParseCase{"LaterTagWins", {0x90, 0x01, 0x01, 0x90, 0x01, 0x02}, {{"90", {0x02}}}},
                      ParseCase{"Length80IsItsOwnValue", {0x70, 0x80, 0x01}, {{"70", {0x01}}}},
                      ParseCase{"Length82Means130", Bytes{0x70, 0x82, 0x01, 0x02, 0x03}, {{"70", {0x01, 0x02, 0x03}}}},
                      ParseCase{"SecondTagByteIsTakenWhateverItHolds", {0x1F, 0x1F, 0x01, 0x09}, {{"1f1f", {0x09}}}},
                      ParseCase{"EndAfterTagByteDropsTheElement", {0x90, 0x00, 0x70}, {{"90", {}}}},
                      ParseCase{"EndAfterFirstOfTwoTagBytesDropsTheElement", {0x90, 0x00, 0x5F}, {{"90", {}}}},
                      ParseCase{"EndAfterSecondTagByteDropsTheElement", {0x90, 0x00, 0x5F, 0x21}, {{"90", {}}}},
                      ParseCase{"EndAfterLongLengthMarkerDropsTheElement", {0x90, 0x00, 0x62, 0x81}, {{"90", {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing input is an error, while an empty one parses to an empty map.
TEST(ParseNothing, FailsWithTlvInvalidNull) {
  const auto parsed = Parse(std::nullopt);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text, "TLV Invalid: null");
}

// Callers can chain lookup and parse without checking in between, as the absent tag turns into
// this error.
TEST(ParseNothing, MissingTagLookupFailsTheInnerParse) {
  const Map outer = {{"90", {}}};
  EXPECT_EQ(Parse(Find(outer, "70")).error().text, "TLV Invalid: null");
}

// The outer value is the 4 bytes 5F 25 01 02 after the marker and length; parsed again, they give
// tag 5f25 with the value 02. The status word stays on the outer level.
TEST(ParseNested, ValueOfOuterElementParsesAgain) {
  const Bytes answer = {0x62, 0x81, 0x04, 0x5F, 0x25, 0x01, 0x02, 0x90, 0x00};
  const auto outer = Parse(std::span<const std::uint8_t>(answer));
  ASSERT_TRUE(outer.has_value());
  const auto inner = Parse(Find(*outer, "62"));
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, (Map{{"5f25", {0x02}}}));
}

}  // namespace
}  // namespace extension::card_reader::tlv
