// Internals of the quantile library: the numeric rules every stream shares.
// Not for use outside quantile/ and the unit tests.

#ifndef QUANTILE_INTERNAL_NUMBERS_H_
#define QUANTILE_INTERNAL_NUMBERS_H_

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace quantile::internal {

// 2^53: below it every whole number is exact, and so is every sum of whole
// numbers that stays below it. A summary's widths count as exactly summed
// while they are whole and its total is below this.
inline constexpr double kExactLimit = 9007199254740992.0;
// kExactLimit as messages write it.
inline constexpr const char* kExactLimitText = "2^53";
static_assert(kExactLimit == static_cast<double>(std::uint64_t{1} << 53));

// x in the shortest text that reads back as the same double, as every
// message and the bound's text form write numbers.
inline std::string shortestText(double x) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, x, std::chars_format::general).ptr;
  return std::string(text, end);
}

// NaN by its bits, the sign shifted out: above infinity's. Inline, and
// unlike `v != v` not folded away in callers built with -ffast-math.
inline bool isNaN(double v) {
  return (std::bit_cast<std::uint64_t>(v) << 1) > std::uint64_t{0xffe0000000000000};
}

// q clamped into [0, 1]; NaN passes through. Outside [0, 1] the rank
// arithmetic can overflow (q * n to -inf, and -inf + inf is NaN).
inline double clampToUnit(double q) { return q < 0 ? 0 : q > 1 ? 1 : q; }

// a + b for counts that are not negative, saturating at the top of int64.
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  return b > top - a ? top : a + b;
}

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_NUMBERS_H_
