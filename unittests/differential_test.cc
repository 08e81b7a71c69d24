// Randomized differential test: the library against the straightforward
// implementation, every answer, sample list and count compared exactly: the
// same bits (so -0 and +0 differ), except that any NaN width or delta matches
// any other, since which NaN an operation yields is not part of the library's
// contract. Values are never NaN in the answers or the summary (NaN values
// are filtered out), so they must have the same bits throughout.
//
// Fixed seeds by default. For a longer run with new seeds:
//   QUANTILE_DIFF_SEED=123 QUANTILE_DIFF_OPS=5000000 build/unittests/differential_test

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "fixtures.h"
#include "quantile/stream.h"
#include "reference/reference.h"

namespace quantile {
namespace {

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool sameNumber(double a, double b) { return sameBits(a, b) || (std::isnan(a) && std::isnan(b)); }

bool sameSample(const Sample& a, const Sample& b) {
  return sameBits(a.Value, b.Value) && sameNumber(a.Width, b.Width) && sameNumber(a.Delta, b.Delta);
}

std::uint64_t envOr(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// One stream of each implementation, built with the same parameters.
struct Pair {
  std::string name;
  Stream fast;
  reference::Stream slow;
};

Pair makePairOfBound(std::mt19937_64& rng);

// A pair of random bound, half of them with growing batches.
Pair makePair(std::mt19937_64& rng) {
  Pair p = makePairOfBound(rng);
  if (rng() % 2 == 0) {
    p.name += ", growing";
    p.fast = NewStream(p.fast.Bound(), {Batch::kGrowing});
    p.slow = reference::Stream(p.slow.s.f, Batch::kGrowing);
  }
  return p;
}

Pair makePairOfBound(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> kind(0, 5);
  const double epsilons[] = {0.25, 0.1, 0.01, 0.001, 0.0001};
  const double eps = epsilons[rng() % std::size(epsilons)];
  switch (kind(rng)) {
    case 0:
      return {"low-biased " + std::to_string(eps), NewLowBiased(eps),
              reference::Stream(reference::lowBiased(eps))};
    case 1:
      return {"high-biased " + std::to_string(eps), NewHighBiased(eps),
              reference::Stream(reference::highBiased(eps))};
    case 2: {
      const std::map<double, double>& t = fixtures::kTargets;
      return {"targeted five", NewTargeted(t), reference::Stream(reference::targeted(t))};
    }
    case 3:
      return {"targeted empty", NewTargeted({}), reference::Stream(reference::targeted({}))};
    default: {
      std::map<double, double> t;
      const int entries = 1 + static_cast<int>(rng() % 40);
      std::uniform_real_distribution<double> q(0.0001, 0.9999);
      std::uniform_real_distribution<double> e(0.00005, 0.05);
      for (int i = 0; i < entries; ++i) t[q(rng)] = e(rng);
      return {"targeted " + std::to_string(entries), NewTargeted(t),
              reference::Stream(reference::targeted(t))};
    }
  }
}

// Values in one of several orders, drawn one at a time.
class ValueSource {
 public:
  explicit ValueSource(std::mt19937_64& rng) : rng(rng) { restart(); }

  void restart() {
    mode = static_cast<int>(rng() % 10);
    next = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    step = 0;
  }

  double draw() {
    switch (mode) {
      case 0:
        return next += 1;  // ascending
      case 1:
        return next -= 1;  // descending
      case 2:
        return static_cast<double>(rng() % 7);  // long runs of duplicates
      case 3:                                   // normal, with a zero of either sign in ten
        return rng() % 10 == 0 ? zero() : normal(rng);
      case 4: {  // normal with one outlier in twenty, as the checks generate
        const double v = normal(rng);
        return rng() % 20 == 0 ? v * v + 1 : v;
      }
      case 5: {  // signed zeros among a few small integers (+0 among them)
        return rng() % 2 ? zero() : static_cast<double>(rng() % 5) - 2;
      }
      case 7:  // from both sides towards a point: every flush lands in one gap
        step += 1;
        return next + (step % 2 == 0 ? 1.0 : -1.0) / step;
      case 8:  // eight interleaved ascending runs
        step += 1;
        return next + static_cast<double>(step % 8) * 1e5 + static_cast<double>(step / 8);
      case 9:  // a saw-tooth of period 100
        step += 1;
        return next + static_cast<double>(step % 100) * 1e4 + static_cast<double>(step / 100);
      default: {  // heavy tails and extremes, NaN (which both ignore) included
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        const double extremes[] = {1e300, -1e300, INFINITY, -INFINITY, 5e-324, -0.0, 0.0, NAN};
        if (u < 0.01) return extremes[rng() % std::size(extremes)];
        return 1 / (u - 0.5);
      }
    }
  }

 private:
  double zero() { return rng() % 2 ? 0.0 : -0.0; }

  std::mt19937_64& rng;
  std::normal_distribution<double> normal;
  int mode = 0;
  double next = 0;
  std::int64_t step = 0;
};

Samples randomMergeList(std::mt19937_64& rng, ValueSource& values) {
  Samples out(rng() % 600);
  const bool whole = rng() % 2 == 0;
  const bool withDelta = rng() % 2 == 0;
  for (Sample& s : out) {
    s.Value = values.draw();
    s.Width = whole ? static_cast<double>(1 + rng() % 5)
                    : std::uniform_real_distribution<double>(0, 4)(rng);
    s.Delta = withDelta ? std::uniform_real_distribution<double>(0, 30)(rng) : 0;
  }
  return out;
}

void expectSameSamples(const Samples& fast, const Samples& slow, const std::string& where) {
  ASSERT_EQ(fast.size(), slow.size()) << where;
  for (std::size_t i = 0; i < fast.size(); ++i) {
    ASSERT_TRUE(sameSample(fast[i], slow[i]))
        << where << " entry " << i << ": {" << fast[i].Value << "," << fast[i].Width << ","
        << fast[i].Delta << "} vs {" << slow[i].Value << "," << slow[i].Width << ","
        << slow[i].Delta << "}";
  }
}

void runDifferential(std::uint64_t seed, std::uint64_t ops) {
  std::mt19937_64 rng(seed);
  ValueSource values(rng);
  Pair p = makePair(rng);
  std::uniform_real_distribution<double> unit(0, 1);
  for (std::uint64_t op = 0; op < ops; ++op) {
    const std::string where =
        p.name + ", seed " + std::to_string(seed) + ", op " + std::to_string(op);
    const std::uint64_t roll = rng() % 10000;
    if (roll < 9300) {
      const double v = values.draw();
      p.fast.Insert(v);
      p.slow.Insert(v);
    } else if (roll < 9850) {
      const double q = rng() % 8 == 0 ? static_cast<double>(rng() % 2) : unit(rng);
      const double a = p.fast.Query(q);
      const double b = p.slow.Query(q);
      ASSERT_TRUE(sameBits(a, b)) << where << " Query(" << q << "): " << a << " vs " << b;
    } else if (roll < 9900) {
      Samples in = randomMergeList(rng, values);
      Samples copy = in;
      p.fast.Merge(in);
      p.slow.Merge(copy);
      expectSameSamples(in, copy, where + " Merge's reordering");
    } else if (roll < 9950) {
      expectSameSamples(p.fast.Samples(), p.slow.Samples(), where + " Samples");
    } else if (roll < 9953) {
      p.fast.Reset();
      p.slow.Reset();
    } else if (roll < 9960) {
      values.restart();
    } else if (roll < 9962) {
      p = makePair(rng);
    }
    ASSERT_EQ(p.fast.Count(), p.slow.Count()) << where;
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(DifferentialTest, LibraryMatchesTheStraightforwardImplementation) {
  const std::uint64_t seed = envOr("QUANTILE_DIFF_SEED", 20261220);
  const std::uint64_t ops = envOr("QUANTILE_DIFF_OPS", 250000);
  // Several seeds, each building fresh streams, so that every constructor
  // and value order meets both short and long streams.
  for (std::uint64_t i = 0; i < 8; ++i) {
    runDifferential(seed + i, ops / 8);
    if (HasFatalFailure()) return;
  }
}

// A summary of thousands of entries, longer than the merge keeps its scratch
// for on the stack.
// With a growing batch, flushes of thousands of values, sorted in blocks.
TEST(DifferentialTest, LongSummaries) {
  for (const Batch batch : {Batch::kFixed, Batch::kGrowing}) {
    Stream fast = NewLowBiased(0.0001, {batch});
    reference::Stream slow(reference::lowBiased(0.0001), batch);
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    for (int i = 0; i < 40000; ++i) {
      const double v = i % 1000 == 0 ? (i % 2000 == 0 ? 0.0 : -0.0) : normal(rng);
      fast.Insert(v);
      slow.Insert(v);
    }
    const Samples samples = fast.Samples();
    ASSERT_GT(samples.size(), 2500u);
    expectSameSamples(samples, slow.Samples(), "long");
    for (int i = 0; i <= 100; ++i) {
      ASSERT_TRUE(sameBits(fast.Query(i / 100.0), slow.Query(i / 100.0))) << i;
    }
  }
}

// Widths that add up past 2^53, where the total is rounded and no longer
// their exact sum (a case the fuzz target found).
// Orders that crowd gaps, long enough that the low-biased walk stops inside
// the prefix its last pass left (and must stop only after keeping an entry)
// and that crowded entries lie below where the next flush lands: every
// flush's list compared.
TEST(DifferentialTest, CrowdedOrdersFlushByFlush) {
  const struct {
    const char* name;
    double (*value)(int i);
  } orders[] = {
      {"damped oscillation", [](int i) { return (i % 2 == 0 ? 1.0 : -1.0) / (i + 1); }},
      {"eight ascending runs", [](int i) { return (i % 8) * 1e6 + i / 8.0; }},
      {"saw-tooth", [](int i) { return (i % 100) * 1e4 + i / 100.0; }},
      {"trend with noise",
       [](int i) { return i + 1000 * std::sin(i * 12.9898) * std::cos(i * 78.233); }},
  };
  const int kValues = static_cast<int>(envOr("QUANTILE_DIFF_CROWDED", 60000));
  // A growing stream is compared less often, so that its batches grow.
  const struct {
    Batch batch;
    int every;
  } batches[] = {{Batch::kFixed, 500}, {Batch::kGrowing, 7919}};
  for (const auto& order : orders) {
    for (const double eps : {0.01, 0.001}) {
      for (const auto& [batch, every] : batches) {
        Stream fast = NewLowBiased(eps, {batch});
        reference::Stream slow(reference::lowBiased(eps), batch);
        for (int i = 0; i < kValues; ++i) {
          fast.Insert(order.value(i));
          slow.Insert(order.value(i));
          if (i % every == every - 1) {
            expectSameSamples(fast.Samples(), slow.Samples(),
                              std::string(order.name) + " after " + std::to_string(i + 1));
            if (HasFailure()) return;
          }
        }
      }
    }
  }
}

TEST(DifferentialTest, TotalsPastTwoToThe53) {
  Stream fast = NewHighBiased(0.25);
  reference::Stream slow(reference::highBiased(0.25));
  Samples big{{-1, 9007199254740992.0, 1e300}};
  Samples bigToo = big;
  fast.Merge(big);
  slow.Merge(bigToo);
  fast.Insert(-64);
  slow.Insert(-64);
  ASSERT_TRUE(sameBits(fast.Query(1), slow.Query(1)));
  for (int i = 0; i < 3; ++i) {
    fast.Insert(-64);
    slow.Insert(-64);
    expectSameSamples(fast.Samples(), slow.Samples(), "past 2^53, step " + std::to_string(i));
  }
}

// The check workload exactly: 100,100 generated values, then queries.
TEST(DifferentialTest, LongStreamsQueriedAcrossTheUnitInterval) {
  const std::map<double, double>& t = fixtures::kTargets;
  Stream fast = NewTargeted(t);
  reference::Stream slow(reference::targeted(t));
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 100100; ++i) {
    double v = normal(rng);
    if (i % 20 == 0) v = v * v + 1;
    fast.Insert(v);
    slow.Insert(v);
  }
  for (int i = 0; i <= 1000; ++i) {
    const double q = i / 1000.0;
    ASSERT_TRUE(sameBits(fast.Query(q), slow.Query(q))) << q;
  }
  expectSameSamples(fast.Samples(), slow.Samples(), "final");
}

// Streams full of -0 and +0, before and after their first flush: which zero
// an answer or an entry shows must not depend on the sort path the
// processor takes. 499 values cycling 1, 0, -0, -1 put Query(0.4) among the
// -0s, which sort before the +0s.
TEST(DifferentialTest, SignedZeros) {
  const struct {
    const char* name;
    double (*value)(int);
  } cases[] = {
      {"cycling 1, 0, -0, -1",
       [](int i) {
         return std::array{1.0, 0.0, -0.0, -1.0}[i % 4];
       }},
      {"only zeros, +0 first", [](int i) { return i % 3 ? -0.0 : 0.0; }},
      {"ascending through -0, +0", [](int i) { return i % 100 == 50 ? -0.0 : i % 100 - 50.0; }},
      {"descending zeros then negatives",
       [](int i) { return i % 500 < 250 ? (i % 2 ? -0.0 : 0.0) : -static_cast<double>(i % 500); }},
  };
  for (const auto& c : cases) {
    for (int n : {31, 499, 500, 5000}) {
      Stream fast = NewTargeted({{0.1, 0.01}, {0.5, 0.05}, {0.9, 0.01}});
      reference::Stream slow(reference::targeted({{0.1, 0.01}, {0.5, 0.05}, {0.9, 0.01}}));
      for (int i = 0; i < n; ++i) {
        fast.Insert(c.value(i));
        slow.Insert(c.value(i));
      }
      const std::string where = std::string(c.name) + ", " + std::to_string(n) + " values";
      for (int i = 0; i <= 100; ++i) {
        const double a = fast.Query(i / 100.0);
        const double b = slow.Query(i / 100.0);
        ASSERT_TRUE(sameBits(a, b))
            << where << ", Query(" << i / 100.0 << "): " << a << " vs " << b;
      }
      expectSameSamples(fast.Samples(), slow.Samples(), where);
    }
  }
  Stream s = NewLowBiased(0.01);
  for (int i = 0; i < 499; ++i) s.Insert(std::array{1.0, 0.0, -0.0, -1.0}[i % 4]);
  const double q = s.Query(0.4);
  EXPECT_TRUE(q == 0 && std::signbit(q));
}

}  // namespace
}  // namespace quantile
