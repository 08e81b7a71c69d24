// Insert's NaN filter in a caller built with -ffast-math (this file is), where
// the compiler may assume no value is NaN and fold a `v != v` test to false:
// NaNs must still be neither stored nor counted.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iterator>
#include <string>

#include "quantile/stream.h"

namespace quantile {
namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// NaNs made from their bits, which the compiler cannot reason away: quiet and
// signalling, either sign, with and without a payload.
const std::uint64_t nanBits[] = {0x7ff8000000000000, 0xfff8000000000000, 0x7ff0000000000001,
                                 0xfff0000000000001, 0x7fffffffffffffff, 0xffffffffffffffff,
                                 0x7ff4000000000123};

TEST(FastMathTest, InsertIgnoresNaN) {
  for (const int n : {10, 499, 500, 3000}) {
    Stream clean = NewTargeted({{0.5, 0.05}, {0.99, 0.001}});
    Stream mixed = NewTargeted({{0.5, 0.05}, {0.99, 0.001}});
    for (int i = 0; i < n; ++i) {
      const double v = static_cast<double>((i * 7919) % 1009) - 500;
      clean.Insert(v);
      mixed.Insert(std::bit_cast<double>(nanBits[i % std::size(nanBits)]));
      mixed.Insert(v);
      if (i % 3 == 0) mixed.Insert(std::bit_cast<double>(nanBits[(i + 3) % std::size(nanBits)]));
    }
    const std::string where = std::to_string(n) + " values";
    ASSERT_EQ(mixed.Count(), n) << where;
    for (int i = 0; i <= 20; ++i) {
      const double q = i / 20.0;
      ASSERT_EQ(bits(mixed.Query(q)), bits(clean.Query(q))) << where << ", Query(" << q << ")";
    }
    const Samples a = mixed.Samples();
    const Samples b = clean.Samples();
    ASSERT_EQ(a.size(), b.size()) << where;
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(bits(a[i].Value), bits(b[i].Value)) << where << ", entry " << i;
      ASSERT_EQ(bits(a[i].Width), bits(b[i].Width)) << where << ", entry " << i;
      ASSERT_EQ(bits(a[i].Delta), bits(b[i].Delta)) << where << ", entry " << i;
    }
  }
}

}  // namespace
}  // namespace quantile
