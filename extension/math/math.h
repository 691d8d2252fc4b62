#pragma once

#include <cstdint>

namespace extension::math {

// a to the power b by repeated squaring; 1 for b of 0 or less. Overflow wraps like unsigned arithmetic.
std::int64_t Pow(std::int64_t a, std::int64_t b);

}  // namespace extension::math
