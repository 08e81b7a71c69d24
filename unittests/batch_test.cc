// The batch calls against the loops they replace (bit for bit), Rank against
// exact ranks within its bound, and ShrinkToFit leaving every answer alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "quantile/stream.h"

namespace quantile {
namespace {

using fixtures::kTargets;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

void expectSameSamples(const Samples& a, const Samples& b, const std::string& where) {
  ASSERT_EQ(a.size(), b.size()) << where;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(bits(a[i].Value), bits(b[i].Value)) << where << " entry " << i;
    ASSERT_EQ(bits(a[i].Width), bits(b[i].Width)) << where << " entry " << i;
    ASSERT_EQ(bits(a[i].Delta), bits(b[i].Delta)) << where << " entry " << i;
  }
}

// Two streams in lockstep, one fed through the batch calls and one through
// the loops, over random scripts: runs of values (NaN among them), query
// sweeps in random order, merges of whole and non-whole widths, resets and
// ShrinkToFit on the batch side only.
TEST(BatchTest, BatchCallsEqualTheirLoops) {
  const double nan = std::nan("");
  for (int kind = 0; kind < 3; ++kind) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      std::mt19937_64 rng(seed * 31 + static_cast<std::uint64_t>(kind));
      std::normal_distribution<double> normal;
      std::uniform_real_distribution<double> unit(0, 1);
      auto make = [&] {
        return kind == 0   ? NewLowBiased(0.01)
               : kind == 1 ? NewHighBiased(0.01)
                           : NewTargeted(kTargets);
      };
      Stream batch = make();
      Stream loop = make();
      for (int op = 0; op < 300; ++op) {
        const std::string where = "kind " + std::to_string(kind) + " seed " + std::to_string(seed) +
                                  " op " + std::to_string(op);
        const std::uint64_t roll = rng() % 100;
        if (roll < 60) {
          std::vector<double> values(rng() % 1200);
          for (double& v : values) {
            v = rng() % 50 == 0 ? nan : rng() % 20 == 0 ? -0.0 : std::round(normal(rng) * 50);
          }
          batch.InsertMany(values);
          for (double v : values) loop.Insert(v);
        } else if (roll < 85) {
          std::vector<double> qs(rng() % 40);
          for (double& q : qs) q = rng() % 10 == 0 ? (rng() % 2 ? -0.5 : nan) : unit(rng);
          const std::vector<double> got = batch.QueryMany(qs);
          ASSERT_EQ(got.size(), qs.size()) << where;
          for (std::size_t i = 0; i < qs.size(); ++i) {
            ASSERT_EQ(bits(got[i]), bits(loop.Query(qs[i]))) << where << " q=" << qs[i];
          }
        } else if (roll < 92) {
          Samples in(rng() % 50);
          const bool whole = rng() % 2 == 0;
          for (Sample& x : in) {
            x = {normal(rng), whole ? static_cast<double>(1 + rng() % 4) : 3 * unit(rng),
                 static_cast<double>(rng() % 5)};
          }
          Samples copy = in;
          batch.Merge(in);
          loop.Merge(copy);
        } else if (roll < 96) {
          batch.ShrinkToFit();
        } else if (roll < 97) {
          batch.Reset();
          loop.Reset();
        } else {
          const double v = std::round(normal(rng) * 50);
          ASSERT_EQ(bits(batch.CountAtOrBelow(v)), bits(loop.CountAtOrBelow(v))) << where;
        }
        ASSERT_EQ(batch.Count(), loop.Count()) << where;
      }
      expectSameSamples(batch.Samples(), loop.Samples(), "end");
    }
  }
}

// The exact rank (values at or below v) lies within half the spread of the
// first entry above v from Rank(v), and that half stays within the bound's
// allowance at that rank (twice it for the targeted kind, whose entries
// between listed quantiles are wider). Distinct values, so the exact rank is
// defined without ties. Deterministic: fixed seeds, no flake budget needed.
TEST(BatchTest, RankIsWithinTheBound) {
  const struct {
    const char* name;
    Stream stream;
    double (*allowed)(double n, double r);
    double lowestQ;
  } cases[] = {
      {"low-biased", NewLowBiased(0.01), [](double, double r) { return 0.01 * r; }, 0.001},
      {"high-biased", NewHighBiased(0.01), [](double n, double r) { return 0.01 * (n - r); }, 0.05},
      {"targeted", NewTargeted(kTargets), nullptr, 0.01},
  };
  for (auto [name, s, allowed, lowestQ] : cases) {
    std::mt19937_64 rng(99);
    std::normal_distribution<double> normal;
    std::vector<double> values(200'000);
    for (double& v : values) v = normal(rng);
    s.InsertMany(values);
    std::sort(values.begin(), values.end());
    const double n = static_cast<double>(values.size());
    const Samples entries = s.Samples();
    double previous = 0;
    for (std::size_t i = 0; i < values.size(); i += 997) {
      const double v = values[i];
      const double exact = static_cast<double>(i + 1);
      const double rank = s.CountAtOrBelow(v);
      ASSERT_GE(rank, previous) << name << ": Rank falls at v=" << v;
      previous = rank;
      const auto above = std::upper_bound(entries.begin(), entries.end(), v,
                                          [](double x, const Sample& e) { return x < e.Value; });
      const double half = above == entries.end() ? 0 : (above->Width + above->Delta - 1) / 2;
      ASSERT_LE(std::abs(rank - exact), std::max(half, 0.0)) << name << " v=" << v;
    }
    for (const auto& [q, e] : kTargets) {
      if (q < lowestQ) continue;
      const std::size_t i = static_cast<std::size_t>(q * n);
      const double exact = static_cast<double>(i + 1);
      const double limit = allowed != nullptr ? allowed(n, exact) : 2 * e * n;
      EXPECT_LE(std::abs(s.CountAtOrBelow(values[i]) - exact), limit + 1) << name << " q=" << q;
    }
    EXPECT_EQ(s.CountAtOrBelow(std::nan("")), 0) << name;
    EXPECT_EQ(s.Rank(std::numeric_limits<double>::infinity()), 1) << name;
    EXPECT_TRUE(std::isnan(NewLowBiased(0.01).Rank(0)));
    EXPECT_EQ(s.CountAtOrBelow(INFINITY), n) << name;
  }
}

TEST(BatchTest, CountAtOrBelowBeforeTheFirstFlushIsExact) {
  Stream s = NewTargeted(kTargets);
  EXPECT_EQ(s.CountAtOrBelow(1), 0);
  EXPECT_TRUE(std::isnan(s.Rank(1)));
  s.InsertMany(std::vector<double>{3, 1, 2, 2, 5});
  const struct {
    double v, want;
  } cases[] = {{0, 0}, {1, 1}, {2, 3}, {4, 4}, {5, 5}, {INFINITY, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(s.CountAtOrBelow(c.v), c.want) << c.v;
    EXPECT_EQ(s.Rank(c.v), c.want / 5) << c.v;
  }
}

}  // namespace
}  // namespace quantile
