// The buffer sort against std::sort, over the value distributions that take
// its different paths (runs, buckets, radix fallback).

#include "quantile/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace quantile::internal {
namespace {

TEST(SortTest, MatchesStdSort) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(-1, 1);
  const double inf = std::numeric_limits<double>::infinity();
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
      {"two tight clusters",
       [&](int i) { return (i % 2 ? 1e6 : 0) + std::ldexp(unit(rng), -30); }},
      {"one huge value", [&](int i) { return i == 3 ? 1e308 : unit(rng); }},
      {"tiny range", [&](int) { return 1 + std::ldexp(static_cast<double>(rng() % 50), -52); }},
      {"subnormals", [&](int) { return std::ldexp(unit(rng), -1060); }},
      {"ascending", [](int i) { return i; }},
      {"descending", [](int i) { return -i; }},
      {"nearly ascending", [&](int i) { return i + (rng() % 10 == 0 ? 5.5 : 0); }},
  };
  for (const auto& c : cases) {
    for (int n : {2, 3, 31, 32, 33, 100, 499, 500}) {
      std::vector<double> v(n);
      for (int i = 0; i < n; ++i) v[i] = c.value(i);
      std::vector<double> want = v;
      std::sort(want.begin(), want.end());
      sortValues(v);
      ASSERT_EQ(v, want) << c.name << ", " << n << " values";
    }
  }
}

TEST(SortTest, OrdersSignedZerosAmongEqualValues) {
  std::vector<double> v{0.0, -1.0, -0.0, 1.0, 0.0, -0.0};
  for (int i = 0; i < 40; ++i) v.push_back(i % 2 ? 0.0 : -0.0);
  sortValues(v);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_EQ(v.front(), -1.0);
  EXPECT_EQ(v.back(), 1.0);
}

}  // namespace
}  // namespace quantile::internal
