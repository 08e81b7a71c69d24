// The buffer sort (and the sort of longer batches) against std::sort under the same order (`<`,
// with -0 before +0), bit for bit, over the value distributions that take its different paths
// (runs, buckets, radix fallback, networks), zeros of both signs included.

#include "quantile/internal/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "quantile/internal/sort_network.h"

namespace quantile::internal {
namespace {

// The order every path must give: `<`, and -0 before +0.
bool before(double a, double b) { return a < b || (a == b && std::signbit(a) > std::signbit(b)); }

void sortByTotalOrder(std::span<double> v) { std::sort(v.begin(), v.end(), before); }

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out(v.size());
  std::transform(v.begin(), v.end(), out.begin(),
                 [](double d) { return std::bit_cast<std::uint64_t>(d); });
  return out;
}

// The sort a stream uses, the portable one that processors without AVX2 run,
// and the vectorised network on its own, at its widest and at four lanes
// (std::sort stands in where the processor lacks AVX2 or the size is outside
// the network's range, as its contract allows).
struct Sorter {
  const char* name;
  std::function<void(std::vector<double>&)> sort;
};
const Sorter sorters[] = {
    {"sortValues", [](std::vector<double>& v) { sortValues(v); }},
    {"sortValuesPortably", [](std::vector<double>& v) { sortValuesPortably(v); }},
    {"sortByNetwork",
     [](std::vector<double>& v) {
       if (!sortByNetwork(v, v.size())) sortByTotalOrder(v);
     }},
    {"sortByNetwork, four lanes",
     [](std::vector<double>& v) {
       if (!sortByNetwork(v, v.size(), false)) sortByTotalOrder(v);
     }},
    {"sortByNetwork, in place",
     [](std::vector<double>& v) {
       alignas(64) double room[512];
       std::copy(v.begin(), v.end(), room);
       const std::span<double> values(room, v.size());
       if (!sortByNetwork(values, 512)) sortByTotalOrder(values);
       std::copy(values.begin(), values.end(), v.begin());
     }},
};

TEST(SortTest, MatchesStdSort) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(-1, 1);
  const double inf = std::numeric_limits<double>::infinity();
  const auto zero = [&] { return rng() % 2 ? 0.0 : -0.0; };
  const struct {
    const char* name;
    std::function<double(int)> value;
  } cases[] = {
      {"normal", [&](int) { return normal(rng); }},
      {"normal with outliers",
       [&](int i) {
         double v = normal(rng);
         return i % 20 ? v : v * v + 1;
       }},
      {"few distinct", [&](int) { return static_cast<double>(rng() % 3); }},
      {"wide exponents",
       [&](int) { return std::ldexp(unit(rng), static_cast<int>(rng() % 400) - 200); }},
      {"infinities", [&](int i) { return i % 7 == 0 ? (i % 2 ? inf : -inf) : unit(rng); }},
      {"heavy tail", [&](int) { return std::pow(1 - (unit(rng) + 1) / 2.0001, -1 / 1.5); }},
      {"two tight clusters", [&](int i) { return (i % 2 ? 1e6 : 0) + std::ldexp(unit(rng), -30); }},
      {"one huge value", [&](int i) { return i == 3 ? 1e308 : unit(rng); }},
      {"tiny range", [&](int) { return 1 + std::ldexp(static_cast<double>(rng() % 50), -52); }},
      {"subnormals", [&](int) { return std::ldexp(unit(rng), -1060); }},
      {"ascending", [](int i) { return i; }},
      {"descending", [](int i) { return -i; }},
      {"nearly ascending", [&](int i) { return i + (rng() % 10 == 0 ? 5.5 : 0); }},
      // Zeros of both signs: -0 and +0 compare equal, so each path that
      // orders by `<` must still put every -0 before every +0.
      {"only zeros", [&](int) { return zero(); }},
      {"zeros among few distinct",
       [&](int) { return rng() % 2 ? zero() : static_cast<double>(rng() % 3) - 1; }},
      {"zeros among normal", [&](int i) { return i % 3 ? normal(rng) : zero(); }},
      {"zeros and infinities", [&](int i) { return i % 5 ? zero() : (i % 2 ? inf : -inf); }},
      {"zeros among subnormals",
       [&](int i) { return i % 4 ? std::ldexp(unit(rng), -1060) : zero(); }},
      {"ascending through +0, -0",
       [](int i) { return i < 7   ? i - 7.0
                          : i < 9 ? (i == 7 ? 0.0 : -0.0)
                                  : i - 8.0; }},
      {"ascending with zeros alternating",
       [](int i) { return i < 10   ? i - 10.0
                          : i < 40 ? (i % 2 ? -0.0 : 0.0)
                                   : i - 39.0; }},
      {"descending through -0, +0",
       [](int i) { return i < 7   ? 7.0 - i
                          : i < 9 ? (i == 7 ? -0.0 : 0.0)
                                  : 8.0 - i; }},
      {"descending zeros only", [](int i) { return i % 3 ? -0.0 : 0.0; }},
      {"zeros then ascending",
       [](int i) { return i < 30 ? (i % 2 ? -0.0 : 0.0) : static_cast<double>(i); }},
      {"mostly +0, a few -0", [&](int) { return rng() % 50 ? 0.0 : -0.0; }},
  };
  for (const auto& c : cases) {
    // Past 500 values (a growing stream's batches) only sortValues applies.
    for (int n :
         {2, 3, 15, 16, 17, 31, 32, 33, 100, 255, 256, 257, 499, 500, 501, 777, 4096, 10007}) {
      std::vector<double> v(n);
      for (int i = 0; i < n; ++i) v[i] = c.value(i);
      std::vector<double> want = v;
      sortByTotalOrder(want);
      for (const Sorter& sorter : std::span(sorters, n > 500 ? 1 : std::size(sorters))) {
        std::vector<double> got = v;
        sorter.sort(got);
        ASSERT_EQ(bits(got), bits(want)) << sorter.name << ", " << c.name << ", " << n << " values";
      }
    }
  }
}

// Equal values with different bits: every -0 and +0 comes out again, all
// the -0s first, with a list short enough for std::sort and long enough for
// the networks.
TEST(SortTest, KeepsEverySignedZeroInOrder) {
  for (const int zeros : {20, 200}) {
    std::vector<double> v{0.0, -1.0, -0.0, 1.0, 0.0, -0.0};
    for (int i = 0; i < zeros; ++i) v.push_back(i % 3 ? 0.0 : -0.0);
    const auto negativeZeros = [](const std::vector<double>& x) {
      return std::count_if(x.begin(), x.end(), [](double d) { return d == 0 && std::signbit(d); });
    };
    const auto want = negativeZeros(v);
    for (const Sorter& sorter : sorters) {
      std::vector<double> got = v;
      sorter.sort(got);
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), before)) << sorter.name;
      EXPECT_EQ(got.front(), -1.0) << sorter.name;
      EXPECT_EQ(got.back(), 1.0) << sorter.name;
      EXPECT_EQ(negativeZeros(got), want) << sorter.name;
      EXPECT_TRUE(std::signbit(got[1]) && !std::signbit(got[got.size() - 2])) << sorter.name;
    }
  }
}

}  // namespace
}  // namespace quantile::internal
