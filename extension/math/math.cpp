#include "extension/math/math.h"

namespace extension::math {

std::int64_t Pow(std::int64_t a, std::int64_t b) {
  // Unsigned arithmetic so that an overflowing product wraps instead of being undefined.
  std::uint64_t result = 1;
  auto base = static_cast<std::uint64_t>(a);
  while (b > 0) {
    if (b % 2 == 1) result *= base;
    base *= base;
    b /= 2;
  }
  return static_cast<std::int64_t>(result);
}

}  // namespace extension::math
