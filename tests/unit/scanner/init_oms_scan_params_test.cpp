/*
 * Checks how a scanned message's size and first byte decide its policy type, and which field
 * layout follows from that type. Two tables drive the parameterised tests: one goes through
 * GetPolicyType alone, the other through InitScanParams, whose result is compared as a whole
 * record. Separate tests cover the error for an unrecognised message and the text form of the
 * parameters that the included printers give.
 */
#include "extension/scanner/utils/init_oms_scan_params.h"

#include <gtest/gtest.h>

#include <vector>

#include "scanner_printers.h"

namespace extension::scanner::utils {
namespace {

// All bytes but the first are zero, so Message(130, 1) is a 1 followed by 129 zeros. A size of 0
// leaves the vector empty, where writing bytes[0] would be out of range.
std::vector<std::uint8_t> Message(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size, 0);
  if (size > 0) bytes[0] = first;
  return bytes;
}

struct KindCase {
  const char* name;
  std::size_t size;
  std::uint8_t first;
  PolicyType want;
};

class GetPolicyTypeTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(GetPolicyTypeTest, RecognisesTheKind) {
  const KindCase c = GetParam();
  EXPECT_EQ(GetPolicyType(Message(c.size, c.first)), c.want);
}

// A size of 16 outranks the first byte: {16, 1} is ENP, while {17, 1} is already OMS10. The latter
// also shows that OMS10 does not depend on a length of 130.
INSTANTIATE_TEST_SUITE_P(Kinds, GetPolicyTypeTest,
                         ::testing::Values(KindCase{"Oms10", 130, 1, PolicyType::OMS10},
                                           KindCase{"Oms20", 65, 2, PolicyType::OMS20},
                                           KindCase{"EnpWhatever", 16, '7', PolicyType::ENP},
                                           KindCase{"EnpEvenWithFirstByte1", 16, 1, PolicyType::ENP},
                                           KindCase{"EnpEvenWithFirstByte2", 16, 2, PolicyType::ENP},
                                           KindCase{"UnknownFirstByte3", 70, 3, PolicyType::UNKNOWN},
                                           KindCase{"UnknownFirstByte0", 70, 0, PolicyType::UNKNOWN},
                                           KindCase{"Empty", 0, 0, PolicyType::UNKNOWN},
                                           KindCase{"ShortOms10", 17, 1, PolicyType::OMS10}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParamsCase {
  const char* name;
  std::size_t size;
  std::uint8_t first;
  model::OmsScanParams want;
};

class InitScanParamsTest : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(InitScanParamsTest, GivesTheLayoutOfTheKind) {
  const ParamsCase c = GetParam();
  const auto params = InitScanParams(Message(c.size, c.first));
  // Stops here on an error, since the next line dereferences the result. The streamed error text
  // is evaluated only when the assertion fails.
  ASSERT_TRUE(params.has_value()) << params.error().text;
  EXPECT_EQ(*params, c.want);
}

// Each OMS20 number is 9 above its OMS10 counterpart, for example 50 against 41 and 63 against 54.
INSTANTIATE_TEST_SUITE_P(Layouts, InitScanParamsTest,
                         ::testing::Values(ParamsCase{"Oms10", 130, 1, {model::DecodeType::REVERSE, 41, 51, 52, 54}},
                                           ParamsCase{"Oms20", 65, 2, {model::DecodeType::STANDARD, 50, 60, 61, 63}},
                                           ParamsCase{"Enp", 16, 1, {model::DecodeType::NONE, 0, 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InitScanParamsErrorTest, UnknownKindFails) {
  const auto params = InitScanParams(Message(70, 3));
  ASSERT_FALSE(params.has_value());
  EXPECT_EQ(params.error().text, "Unknown policy type");
}

TEST(OmsScanParamsTextTest, WritesFiveLines) {
  EXPECT_EQ(::testing::PrintToString(model::OmsScanParams{model::DecodeType::REVERSE, 41, 51, 52, 54}),
            "Full name decode type - 2\nFull name length - 41\nGender start - 51\nBirth date start - 52\n"
            "Policy expire date start - 54\n");
}

}  // namespace
}  // namespace extension::scanner::utils
