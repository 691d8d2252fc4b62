/*
 * Checks the integer Pow against a table of base, exponent and expected result, up to 2 to the
 * power 62.
 */
#include "extension/math/math.h"

#include <gtest/gtest.h>

namespace extension::math {
namespace {

struct Case {
  std::int64_t a;
  std::int64_t b;
  std::int64_t want;
};

class PowTest : public ::testing::TestWithParam<Case> {};

TEST_P(PowTest, GivesThePower) {
  const Case c = GetParam();
  EXPECT_EQ(Pow(c.a, c.b), c.want);
}

// The edge rows fix that 0 to the power 0 is 1 and that a negative exponent gives 1.
INSTANTIATE_TEST_SUITE_P(Powers, PowTest,
                         ::testing::Values(Case{2, 0, 1}, Case{2, 5, 32}, Case{2, 1, 2}, Case{3, 4, 81},
                                           Case{-2, 3, -8}, Case{10, 15, 1'000'000'000'000'000}, Case{0, 0, 1},
                                           Case{0, 3, 0}, Case{7, -1, 1}, Case{2, 62, 1LL << 62}));

}  // namespace
}  // namespace extension::math
