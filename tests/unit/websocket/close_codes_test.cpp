/*
 * Checks which websocket close codes are accepted, one table row per code with its expected
 * verdict.
 */
#include "extension/websocket/close_codes.h"

#include <gtest/gtest.h>

namespace extension::websocket {
namespace {

struct CodeCase {
  std::uint16_t code;
  bool allowed;
};

class CloseCodeTest : public testing::TestWithParam<CodeCase> {};

TEST_P(CloseCodeTest, AllowsWhatAPageMaySend) {
  EXPECT_EQ(IsAllowedCloseCode(GetParam().code), GetParam().allowed) << GetParam().code;
}

// Codes sit on both sides of the edges, 999 and 1000, 2999 and 3000, 4999 and 5000, so a bound
// moved by one fails a case. 1004 to 1006 are refused between accepted neighbours, and 65535 is
// the largest value the 16-bit field holds.
INSTANTIATE_TEST_SUITE_P(Cases, CloseCodeTest,
                         testing::Values(CodeCase{0, false}, CodeCase{999, false}, CodeCase{1000, true},
                                         CodeCase{1001, true}, CodeCase{1002, true}, CodeCase{1003, true},
                                         CodeCase{1004, false}, CodeCase{1005, false}, CodeCase{1006, false},
                                         CodeCase{1007, true}, CodeCase{1011, true}, CodeCase{1012, false},
                                         CodeCase{1013, false}, CodeCase{1014, false}, CodeCase{1015, false},
                                         CodeCase{1016, false}, CodeCase{2999, false}, CodeCase{3000, true},
                                         CodeCase{4999, true}, CodeCase{5000, false}, CodeCase{65535, false}));

}  // namespace
}  // namespace extension::websocket
