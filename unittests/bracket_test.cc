// The division-free brackets of the error bounds, against the exact bound:
// over random tables, totals and ranks, and over ranks where the bound lies
// within a few units in the last place of a whole number (where a bracket
// that is too narrow, or a decision taken from one side of it, goes wrong).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quantile/internal/bracket_kernel.h"
#include "quantile/internal/error_bound.h"

namespace quantile::internal {
namespace {

std::string describe(const std::map<double, double>& table, double n, double r) {
  std::string out = "table {";
  char buf[64];
  for (const auto& [q, e] : table) {
    std::snprintf(buf, sizeof buf, "{%a, %a} ", q, e);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "} n=%a r=%a", n, r);
  return out + buf;
}

// Every decision taken from the bracket at (n, r) equals the one taken from
// the exact bound, and the bracket holds the bound.
void expectBracketHolds(const ErrorBound& bound, const std::map<double, double>& table, double n,
                        double r) {
  const double exact = bound.at(n, r);
  bound.withBracket([&](const auto& bracket) {
    const ErrorBound::Range range = bracket.at(n, r);
    const std::string where = describe(table, n, r);
    ASSERT_LE(range.lo, exact) << where;
    ASSERT_GE(range.hi, exact) << where;
    ASSERT_EQ(bound.atBelow(n, r, range.hi), exact) << where;
    ASSERT_EQ(floorOfBound(bound, bracket, n, r), std::floor(exact)) << where;
    ASSERT_EQ(ceilOfHalfBound(bound, bracket, n, r), std::ceil(exact / 2)) << where;
    const double whole = std::floor(exact);
    for (double need :
         {whole, whole + 1, exact, std::nextafter(exact, 0.0), std::nextafter(exact, INFINITY)}) {
      ASSERT_EQ(fitsBound(bound, need, n, r, range.lo, range.hi), need <= exact)
          << where << " need=" << need;
    }
  });
}

std::map<double, double> randomTable(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::map<double, double> table;
  // A quarter of the tables have more targets than the vectorised kernel
  // takes (their brackets come from the envelope of the rates).
  const int size =
      rng() % 4 == 0 ? 9 + static_cast<int>(rng() % 112) : 1 + static_cast<int>(rng() % 12);
  for (int i = 0; i < size; ++i) {
    const double q = rng() % 4 == 0 ? std::vector<double>{0.5, 0.9, 0.99, 0.999, 0.01}[rng() % 5]
                                    : 0.0005 + 0.999 * unit(rng);
    table[q] = std::pow(10.0, -5 + 4 * unit(rng));
  }
  return table;
}

TEST(BracketTest, HoldsTheBoundAtRandomRanks) {
  std::mt19937_64 rng(20261220);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int t = 0; t < 400; ++t) {
    const auto table = randomTable(rng);
    const ErrorBound bound = ErrorBound::targeted(table);
    const double n = std::floor(std::pow(10.0, 12 * unit(rng))) + 1;
    for (int k = 0; k < 50; ++k) {
      // Anywhere in [0, n], or next to a target's threshold n * q, where the
      // branch changes.
      double r = std::floor(n * unit(rng));
      if (k % 3 == 0) {
        auto it = table.begin();
        std::advance(it, static_cast<long>(rng() % table.size()));
        r = std::max(0.0, std::floor(n * it->first) + static_cast<double>(rng() % 3) - 1);
      }
      expectBracketHolds(bound, table, n, r);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(BracketTest, DecidesLikeTheExactBoundNextToWholeNumbers) {
  // One target on its upper branch: f = (2 * e * r) / q. For a whole number
  // K, e = K * q / (2 * r) and its neighbours put f within a few units in the
  // last place of K on either side; even K puts f / 2 next to a whole number
  // too. Extra targets far above the bound leave it unchanged.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  int straddled = 0;
  for (int t = 0; t < 300; ++t) {
    const double q = 0.01 + 0.98 * unit(rng);
    const double n = std::floor(std::pow(10.0, 3 + 8 * unit(rng)));
    const double r = std::ceil(n * q) + std::floor((n - std::ceil(n * q)) * unit(rng));
    const double whole = 2 * std::floor(2 + 500 * unit(rng));
    double e = whole * q / (2 * r);
    for (int step = 0; step < 40; ++step) e = std::nextafter(e, 0.0);
    for (int step = 0; step < 80; ++step, e = std::nextafter(e, INFINITY)) {
      std::map<double, double> table{{q, e}};
      if (t % 2 == 1) table[q / 2] = 0.5;  // far above the bound at r >= n * q
      const ErrorBound bound = ErrorBound::targeted(table);
      bound.withBracket([&](const auto& bracket) {
        const ErrorBound::Range range = bracket.at(n, r);
        if (range.lo < whole && whole <= range.hi) ++straddled;
      });
      expectBracketHolds(bound, table, n, r);
      if (HasFatalFailure()) return;
    }
  }
  // The cases must reach the exact fallback, or they prove nothing.
  EXPECT_GT(straddled, 1000);
}

TEST(BracketTest, FillHoldsTheBoundOverMonotoneAndScatteredRanks) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int t = 0; t < 300; ++t) {
    const auto table = randomTable(rng);
    const ErrorBound bound = ErrorBound::targeted(table);
    const double n = std::floor(std::pow(10.0, 1 + 10 * unit(rng))) + 1;
    const bool monotone = t % 2 == 0;
    std::vector<double> ranks(1 + rng() % 200);
    double r = std::floor(n * unit(rng));
    for (double& x : ranks) {
      x = monotone ? r : std::floor(n * unit(rng));
      r = std::max(0.0, r - static_cast<double>(rng() % 50));
    }
    std::vector<double> lo(ranks.size());
    std::vector<double> hi(ranks.size());
    bound.withBracket([&](const auto& bracket) {
      bracket.fill(n, ranks.data(), lo.data(), hi.data(), ranks.size(), monotone);
    });
    for (std::size_t i = 0; i < ranks.size(); ++i) {
      const double exact = bound.at(n, ranks[i]);
      ASSERT_LE(lo[i], exact) << describe(table, n, ranks[i]);
      ASSERT_GE(hi[i], exact) << describe(table, n, ranks[i]);
    }
  }
}

TEST(BracketTest, BiasedBracketsAreTheBound) {
  for (const ErrorBound& bound : {ErrorBound::lowBiased(0.01), ErrorBound::highBiased(0.003)}) {
    for (double r : {0.0, 1.0, 77.0, 999.0, 1000.0}) {
      const double exact = bound.at(1000, r);
      bound.withBracket([&](const auto& bracket) {
        const ErrorBound::Range range = bracket.at(1000, r);
        EXPECT_EQ(range.lo, exact);
        EXPECT_EQ(range.hi, exact);
      });
    }
  }
}

TEST(BracketTest, PortableKernelGivesTheSameBits) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int t = 0; t < 200; ++t) {
    const std::size_t targets = 1 + rng() % 20;
    std::vector<double> quantile(targets);
    std::vector<double> upper(targets);
    std::vector<double> lower(targets);
    for (std::size_t j = 0; j < targets; ++j) {
      quantile[j] = unit(rng);
      upper[j] = 1e-4 * unit(rng);
      lower[j] = 1e-4 * unit(rng);
    }
    const TargetRates live{quantile.data(), upper.data(), lower.data(), targets};
    const double n = std::floor(1e9 * unit(rng));
    std::vector<double> ranks(1 + rng() % 64);
    for (double& r : ranks) r = std::floor(n * unit(rng));
    const std::size_t count = ranks.size();
    std::vector<double> lo(count), hi(count), portableLo(count), portableHi(count);
    bracketStretch(live, n, ranks.data(), lo.data(), hi.data(), count);
    bracketStretchPortably(live, n, ranks.data(), portableLo.data(), portableHi.data(), count);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(lo[i]), std::bit_cast<std::uint64_t>(portableLo[i]));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(hi[i]), std::bit_cast<std::uint64_t>(portableHi[i]));
    }
  }
}

}  // namespace
}  // namespace quantile::internal
