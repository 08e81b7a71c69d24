// The division-free brackets of the error bounds, against the exact bound:
// over random tables, totals and ranks, and over ranks where the bound lies
// within a few units in the last place of a whole number (where a bracket
// that is too narrow, or a decision taken from one side of it, goes wrong).

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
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

// fitsAcrossSpan as the exact bound decides it, written out: the bound at
// the span's lowest rank (for a width above 1) and at its highest, and each
// target's term at its own rank strictly inside the span.
bool fitsAcrossExactly(const ErrorBound& bound, const std::map<double, double>& table, double test,
                       double need, double n, double r, double width) {
  const double lowest = r - std::max(width - 1, 0.0);
  const double highest = lowest + need;
  if (width > 1 && !(test <= bound.at(n, lowest))) return false;
  if (!(test <= bound.at(n, highest))) return false;
  for (const auto& [q, e] : table) {
    const double rank = n * q;
    if (lowest < rank && rank < highest && (2 * e * rank) / q < test) return false;
  }
  return true;
}

// The ranks where a targeted bracket's shortcuts change: each target's
// threshold n * quantile and its neighbours, both ends, and a few between.
std::vector<double> ranksNearThresholds(const std::map<double, double>& table, double n) {
  std::vector<double> ranks{0, 1, n - 1, n, n / 2, n + 1};
  for (const auto& entry : table) {
    const double t = n * entry.first;
    for (double r : {t, std::nextafter(t, -INFINITY), std::nextafter(t, INFINITY), t - 1, t + 1,
                     t - 0.5, t + 0.5, std::floor(t), std::ceil(t), t - 40, t + 40}) {
      ranks.push_back(r);
    }
  }
  return ranks;
}

// The targeted bracket's shortcuts (a prefix of targets remembered from the
// last rank asked, the span that crosses no threshold, the span wholly on one
// branch of every target) decide every fold as the exact bound does: over
// tables of 1 target, the default rule's 4, targets at 0 and 1, tiny, zero
// and huge errors, and 99 targets; over totals from 0 to 2^53 and beyond;
// at ranks next to each threshold, at 0 and at n, visited in an order that
// jumps (so the remembered prefix is often wrong) and in a falling sweep.
TEST(BracketTest, ShortcutsDecideFoldsAsTheExactBound) {
  std::vector<std::map<double, double>> tables{
      {{0.5, 0.001}},
      {{0.5, 0.001}, {0.9, 2e-4}, {0.99, 2e-5}, {0.999, 2e-6}},
      {{0.0, 0.01}, {0.5, 0.001}, {1.0, 0.01}},
      {{0.25, 1e-25}, {0.75, 3e-28}},
      {{0.1, 0.0}, {0.6, 0.002}},
      {{0.3, 1e25}, {0.7, 0.05}},
      {{0.5, 1e-300}},
      {{0.5, INFINITY}, {0.9, 0.01}},
  };
  std::map<double, double> many;
  for (int i = 1; i <= 99; ++i)
    many[i / 100.0] = std::max(std::min(i, 100 - i) / 100.0, 2e-4) / 500;
  tables.push_back(many);
  long checked = 0;
  for (const auto& table : tables) {
    const ErrorBound bound = ErrorBound::targeted(table);
    for (double n : {0.0, 1.0, 1000.0, 1e6 + 3, 0x1p53, 1e300, HUGE_VAL}) {
      std::vector<double> ranks = ranksNearThresholds(table, n);
      std::vector<double> sweep = ranks;
      std::sort(sweep.begin(), sweep.end(), std::greater<>());
      ranks.insert(ranks.end(), sweep.begin(), sweep.end());
      bound.withBracket([&](const auto& bracket) {
        // One bracket throughout, as a walk keeps it.
        for (const double r : ranks) {
          const double exact = bound.at(n, r);
          const ErrorBound::Range range = bracket.at(n, r);
          const std::string where = describe(table, n, r);
          ASSERT_LE(range.lo, exact) << where;
          ASSERT_GE(range.hi, exact) << where;
          // The same bracket as one freshly made gives.
          bound.withBracket([&](const auto& fresh) {
            const ErrorBound::Range again = fresh.at(n, r);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(range.lo),
                      std::bit_cast<std::uint64_t>(again.lo))
                << where;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(range.hi),
                      std::bit_cast<std::uint64_t>(again.hi))
                << where;
          });
          for (const double width : {1.0, 3.0, 41.0}) {
            for (const double need : {0.0, 1.0, 2.0, 80.0, n / 1000, n}) {
              const double lowest = r - std::max(width - 1, 0.0);
              const double low = bound.at(n, lowest);
              const double high = bound.at(n, lowest + need);
              for (const double test :
                   {low, high, std::nextafter(low, 0.0), std::nextafter(high, 0.0),
                    std::nextafter(low, INFINITY), std::nextafter(high, INFINITY), std::floor(high),
                    std::floor(high) + 1, 0.0, exact, need}) {
                ASSERT_EQ(fitsAcrossSpan(bound, bracket, test, need, n, r, width),
                          fitsAcrossExactly(bound, table, test, need, n, r, width))
                    << where << " width=" << width << " need=" << need << " test=" << test;
                ++checked;
              }
            }
          }
        }
      });
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(checked, 1000000);
}

}  // namespace
}  // namespace quantile::internal
