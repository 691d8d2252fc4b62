/*
 * Checks how a raw card answer is split into data and its two-byte status word, and how that
 * status is classed. The last two bytes are the status and what comes before is data; an answer
 * shorter than two bytes is data without a status.
 */
#include "extension/card_reader/pcsc/response.h"

#include <gtest/gtest.h>

namespace extension::card_reader::pcsc {
namespace {

// When hasStatus is false, sw2 is expected to be 0, which is also a valid second byte, so the two
// have to be read together.
struct ResponseCase {
  const char* name;
  Bytes answer;
  Bytes data;
  bool hasStatus;
  std::uint8_t sw2;
  bool success;
  bool moreDataAvailable;
  bool wrongLength;
};

class ResponseTest : public ::testing::TestWithParam<ResponseCase> {};

// The whole answer must stay available unchanged beside the split view of it.
TEST_P(ResponseTest, SplitsDataAndStatusWordAndNamesTheStatus) {
  const auto& c = GetParam();
  const Response response(c.answer);
  EXPECT_EQ(response.Whole(), c.answer);
  EXPECT_EQ(Bytes(response.Data().begin(), response.Data().end()), c.data);
  EXPECT_EQ(response.HasStatus(), c.hasStatus);
  EXPECT_EQ(response.Sw2(), c.sw2);
  EXPECT_EQ(response.IsSuccess(), c.success);
  EXPECT_EQ(response.IsMoreDataAvailable(), c.moreDataAvailable);
  EXPECT_EQ(response.IsWrongLength(), c.wrongLength);
}

// The first status byte alone decides the class: 90 34 is a success like 90 00. For 61 and 6C the
// second byte carries a length, and 6A 82 falls into none of the three classes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseTest,
    ::testing::Values(
        ResponseCase{"BareSuccess", {0x90, 0x00}, {}, true, 0x00, true, false, false},
        ResponseCase{
            "DataThenSuccess", {0x62, 0x81, 0x04, 0x90, 0x00}, {0x62, 0x81, 0x04}, true, 0x00, true, false, false},
        ResponseCase{"SuccessWhateverSw2", {0x90, 0x34}, {}, true, 0x34, true, false, false},
        ResponseCase{"MoreDataAvailable", {0x61, 0x10}, {}, true, 0x10, false, true, false},
        ResponseCase{"WrongLength", {0x6C, 0x5A}, {}, true, 0x5A, false, false, true},
        ResponseCase{"NotFound", {0x6A, 0x82}, {}, true, 0x82, false, false, false},
        // The status word is the last two bytes, whatever the data before it looks like.
        ResponseCase{"DataLookingLikeAStatus", {0x90, 0x00, 0x61, 0x10}, {0x90, 0x00}, true, 0x10, false, true, false},
        ResponseCase{"OneByteHasNoStatus", {0x90}, {0x90}, false, 0x00, false, false, false},
        ResponseCase{"EmptyHasNoStatus", {}, {}, false, 0x00, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// In 01 5A 00 the first byte is data and 5A opens the status. A lone 5A has no status, so it must
// not match. Emptiness concerns the whole answer, so a single 00 is not empty.
TEST(Response, Sw1IsLooksAtTheSecondToLastByteOnly) {
  const Response fiveA({0x01, 0x5A, 0x00});
  EXPECT_TRUE(fiveA.Sw1Is(0x5A));
  EXPECT_FALSE(fiveA.Sw1Is(0x01));
  EXPECT_FALSE(Response({0x5A}).Sw1Is(0x5A));
  EXPECT_TRUE(Response({}).IsEmpty());
  EXPECT_FALSE(Response({0x00}).IsEmpty());
}

}  // namespace
}  // namespace extension::card_reader::pcsc
