// The compressed summary and the error bounds, driven directly.

#include "quantile/internal/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "fixtures.h"
#include "reference/reference.h"

namespace quantile {
void PrintTo(const Sample& s, std::ostream* os) {
  *os << "{" << s.Value << "," << s.Width << "," << s.Delta << "}";
}
}  // namespace quantile

namespace quantile::internal {
namespace {

using Entries = std::vector<Sample>;

Entries units(std::initializer_list<double> values) {
  Entries out;
  for (double v : values) out.push_back({v, 1, 0});
  return out;
}

// Packed at rest or not.
Entries entriesOf(const Summary& s) {
  const quantile::Samples entries = s.samples();
  return {entries.begin(), entries.end()};
}

// A bound as the summary builds it and as the straightforward summary does.
struct BoundPair {
  const char* name;
  ErrorBound fast;
  reference::invariant slow;
};

TEST(SummaryTest, WorkedTraceUnderHalfRank) {
  // f(r) = 0.5 r, the low-biased bound with epsilon 0.25.
  Summary s(ErrorBound::lowBiased(0.25));
  s.merge(units({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(s.total(), 8);
  EXPECT_EQ(entriesOf(s),
            (Entries{{1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {6, 2, 0}, {8, 2, 0}}));

  s.merge(units({4.5, 9}));
  EXPECT_EQ(s.total(), 10);
  EXPECT_EQ(
      entriesOf(s),
      (Entries{{1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {4.5, 1, 1}, {6, 2, 0}, {9, 3, 0}}));

  const struct {
    double q, want;
  } cases[] = {{0, 1}, {0.1, 2}, {0.25, 4}, {0.5, 6}, {0.75, 9}, {0.9, 9}, {1, 9}};
  for (const auto& c : cases) EXPECT_EQ(s.query(c.q), c.want) << "q=" << c.q;
}

TEST(SummaryTest, MergeEdgeCases) {
  {
    SCOPED_TRACE("units into an empty summary are appended with delta 0");
    Summary s(ErrorBound::lowBiased(0.25));
    s.merge(units({5, 7, 9}));
    EXPECT_EQ(entriesOf(s), units({5, 7, 9}));
    EXPECT_EQ(s.total(), 3);
  }
  {
    SCOPED_TRACE("an appended sample gets delta 0 whatever it carried");
    Summary s(ErrorBound::lowBiased(0.25));
    const Entries in{{3, 2, 4}};
    s.merge(in);
    EXPECT_EQ(entriesOf(s), (Entries{{3, 2, 0}}));
  }
  {
    SCOPED_TRACE(
        "samples below every entry land in front, taking max(delta, floor(f) - 1), with f "
        "seeing the total without the sample being placed");
    // High-biased, 2 * epsilon = 1/8: f(n, r) = (n - r) / 8.
    Summary s(ErrorBound::highBiased(0.0625));
    const Entries old{{10, 100, 0}, {20, 100, 0}};
    s.merge(old);
    const Entries in{{1, 100, 3}, {2, 100, 30}};
    s.merge(in);
    // 1 lands at r = 0 with n = 200: max(3, floor(25) - 1) = 24; 2 lands at
    // r = 100 with n = 300: max(30, 24) = 30. Had n counted the sample being
    // placed, the first would be max(3, floor(37.5) - 1) = 36.
    EXPECT_EQ(entriesOf(s), (Entries{{1, 100, 24}, {2, 100, 30}, {10, 100, 0}, {20, 100, 0}}));
  }
  {
    SCOPED_TRACE("under the low-biased bound the front sample keeps its own delta");
    Summary s(ErrorBound::lowBiased(0.01));
    s.merge(units({10}));
    const Entries in{{1, 1, 2}};
    s.merge(in);
    EXPECT_EQ(entriesOf(s), (Entries{{1, 1, 2}, {10, 1, 0}}));
  }
  {
    SCOPED_TRACE("an equal value lands after the existing one");
    Summary s(ErrorBound::lowBiased(0));
    const Entries first{{7, 1, 0}};
    const Entries second{{7, 2, 0}};
    s.merge(first);
    s.merge(second);
    EXPECT_EQ(entriesOf(s), (Entries{{7, 1, 0}, {7, 2, 0}}));
  }
  {
    SCOPED_TRACE("a NaN bound gives a NaN delta");
    // Epsilon 0 at an infinite rank (widths that overflow the sum): 0 * inf.
    Summary s(ErrorBound::lowBiased(0));
    const Entries old{{1, 1e308, 0}, {2, 1e308, 0}, {3, 1, 0}};
    s.merge(old);
    const Entries in{{2.5, 1, 0}};
    s.merge(in);
    ASSERT_EQ(s.entries().size(), 4u);
    EXPECT_TRUE(std::isnan(s.entries()[2].Delta));
  }
}

TEST(SummaryTest, CompressFoldsTowardTheLargestValue) {
  // An empty table bounds nothing: the bound is the largest finite double.
  Summary s(ErrorBound::targeted({}));
  s.merge(units({1, 2, 3}));
  EXPECT_EQ(entriesOf(s), (Entries{{3, 3, 0}}));
}

TEST(SummaryTest, SecondPassWithWholeWidthsFoldsNothing) {
  Summary s(ErrorBound::targeted({{0.5, 0.05}, {0.99, 0.001}}));
  std::vector<double> values;
  for (int i = 0; i < 2000; ++i) values.push_back(std::fmod(i * 7919.0, 2003.0));
  std::sort(values.begin(), values.end());
  s.merge(values);
  const Entries once = entriesOf(s);
  s.compress();
  EXPECT_EQ(entriesOf(s), once);
}

TEST(SummaryTest, BatchesOfUnitsMergeAsTheStraightforwardSummaryDoes) {
  // Batches of 500 sorted values landing all over the list: the in-place
  // merge leaves their deltas open for the compression pass to settle.
  const std::map<double, double> table{{0.1, 0.01}, {0.5, 0.005}, {0.99, 0.001}};
  const BoundPair kinds[] = {
      {"low-biased", ErrorBound::lowBiased(0.01), reference::lowBiased(0.01)},
      {"high-biased", ErrorBound::highBiased(0.01), reference::highBiased(0.01)},
      {"targeted", ErrorBound::targeted(table), reference::targeted(table)},
  };
  for (const auto& kind : kinds) {
    Summary fast(kind.fast);
    reference::summary slow(kind.slow);
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    for (int batch = 0; batch < 20; ++batch) {
      std::vector<double> values(500);
      for (double& v : values) v = normal(rng);
      // Every third batch on a grid of quarters: values equal to old
      // entries' and to each other's, which land after the old ones.
      if (batch % 3 == 2) {
        for (double& v : values) v = std::round(v * 4) / 4;
      }
      std::sort(values.begin(), values.end());
      fast.merge(std::span<const double>(values));
      Entries in;
      for (double v : values) in.push_back({v, 1, 0});
      slow.merge(in, true);
      ASSERT_EQ(entriesOf(fast), slow.samples()) << kind.name << ", batch " << batch;
      // Now and then a copy of its own entries, as a merge of two streams
      // brings: whole widths above 1, with deltas, landing everywhere.
      if (batch % 7 == 6) {
        const Entries copy = entriesOf(fast);
        fast.merge(copy);
        slow.merge(copy, false);
        ASSERT_EQ(entriesOf(fast), slow.samples()) << kind.name << ", merged copy " << batch;
      }
    }
  }
}

// Batches past 500 values (a growing stream's flushes) start their walk with
// less room than the batch and grow the list when they run out: batches
// that land all over the list, that crowd under its top entry (kept one by
// one near the top of a high-biased list: the walk runs out at once, with
// few entries stored), that land below every entry (kept at the end of the
// walk, with every entry stored) and that alternate. Each leaves the
// straightforward summary's entries.
TEST(SummaryTest, LargeBatchesMergeAsTheStraightforwardSummaryDoes) {
  const std::map<double, double> table{{0.1, 0.01}, {0.5, 0.005}, {0.99, 0.001}};
  const BoundPair kinds[] = {
      {"low-biased", ErrorBound::lowBiased(0.01), reference::lowBiased(0.01)},
      {"high-biased", ErrorBound::highBiased(0.001), reference::highBiased(0.001)},
      {"targeted", ErrorBound::targeted(table), reference::targeted(table)},
  };
  enum class Lands { kAnywhere, kUnderTop, kBelowAll, kAlternating };
  const struct {
    const char* name;
    Lands lands;
  } orders[] = {{"anywhere", Lands::kAnywhere},
                {"under the top entry", Lands::kUnderTop},
                {"below every entry", Lands::kBelowAll},
                {"alternating", Lands::kAlternating}};
  for (const auto& kind : kinds) {
    for (const auto& order : orders) {
      Summary fast(kind.fast);
      reference::summary slow(kind.slow);
      std::mt19937_64 rng(9);
      std::normal_distribution<double> normal;
      double low = 0;
      for (int batch = 0; batch < 12; ++batch) {
        std::vector<double> values(501 + 700 * (batch % 4));
        for (double& v : values) v = normal(rng);
        const Lands lands = order.lands == Lands::kAlternating
                                ? (batch % 2 ? Lands::kUnderTop : Lands::kBelowAll)
                                : order.lands;
        if (batch > 0 && lands == Lands::kUnderTop) {
          // Between the two largest entries.
          const Entries e = entriesOf(fast);
          const double a = e[e.size() - 2].Value;
          const double b = e.back().Value;
          for (double& v : values) v = a + (b - a) * std::uniform_real_distribution<>(0, 1)(rng);
        }
        if (lands == Lands::kBelowAll) {
          for (double& v : values) v = low - 10 - std::abs(v);
        }
        std::sort(values.begin(), values.end());
        low = std::min(low, values.front());
        fast.merge(std::span<const double>(values));
        Entries in;
        for (double v : values) in.push_back({v, 1, 0});
        slow.merge(in, true);
        ASSERT_EQ(entriesOf(fast), slow.samples())
            << kind.name << ", " << order.name << ", batch " << batch;
      }
    }
  }
}

// The entries live in a window of a larger buffer that drifts back with
// every flush: copies, moves, shrinking and the merges after them see the
// entries alone.
TEST(SummaryTest, CopiesMovesAndShrinkingKeepTheEntries) {
  Summary s(ErrorBound::highBiased(0.01));
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  const auto batch = [&] {
    std::vector<double> values(500);
    for (double& v : values) v = normal(rng);
    std::sort(values.begin(), values.end());
    return values;
  };
  for (int i = 0; i < 40; ++i) s.merge(std::span<const double>(batch()));
  const Entries want = entriesOf(s);
  Summary copy = s;
  EXPECT_EQ(entriesOf(copy), want);
  Summary moved = std::move(copy);
  EXPECT_EQ(entriesOf(moved), want);
  EXPECT_TRUE(copy.empty());  // a moved-from summary is empty
  s.shrinkToFit();
  EXPECT_TRUE(s.packed());  // whole widths and deltas: 16 bytes an entry
  EXPECT_EQ(entriesOf(s), want);
  for (int i = 0; i < 5; ++i) {
    const std::vector<double> values = batch();
    s.merge(std::span<const double>(values));
    moved.merge(std::span<const double>(values));
    ASSERT_EQ(entriesOf(s), entriesOf(moved)) << "batch " << i;
  }
}

TEST(SummaryTest, QueryAndCount) {
  Summary one(ErrorBound::lowBiased(0));
  one.merge(units({42}));
  for (double q : {0.0, 0.5, 1.0}) EXPECT_EQ(one.query(q), 42) << q;

  Summary s(ErrorBound::lowBiased(0));
  const Entries in{{1, 1.5, 0}, {2, 1, 0}};
  s.merge(in);
  EXPECT_EQ(s.count(), 2);
  s.reset();
  EXPECT_EQ(s.count(), 0);
  EXPECT_TRUE(s.empty());
}

// query takes shortcuts: the last query's answer for a whole range of
// targets, and one answer shared by the two targets the bracket leaves open.
// It must answer as the straightforward walk does (the reference summary:
// the exact bound, a linear walk) in every order of q. Sweeps with q * n
// whole put the targeted tables' round rates on whole bounds, where the
// bracket leaves two targets open; short summaries, whose neighbouring
// targets often get different answers, send those to the exact bound.
TEST(SummaryTest, QueriesAnswerAsTheStraightforwardWalk) {
  const std::map<double, double>& five = fixtures::kTargets;
  const std::map<double, double> tail{{0.5, 0.005}, {0.9, 0.001}, {0.99, 0.0001}, {0.999, 1e-5}};
  const std::map<double, double> coarse{{0.5, 0.25}};
  const BoundPair kinds[] = {
      {"low-biased", ErrorBound::lowBiased(0.01), reference::lowBiased(0.01)},
      {"high-biased", ErrorBound::highBiased(0.05), reference::highBiased(0.05)},
      {"five targets", ErrorBound::targeted(five), reference::targeted(five)},
      {"tail targets", ErrorBound::targeted(tail), reference::targeted(tail)},
      {"one coarse target", ErrorBound::targeted(coarse), reference::targeted(coarse)},
  };
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0, 1);
  int split = 0;  // targeted queries whose two open targets get different answers
  for (const auto& kind : kinds) {
    for (const int size : {1, 7, 40, 300, 2000, 20000}) {
      Summary fast(kind.fast);
      reference::summary slow(kind.slow);
      for (int done = 0; done < size;) {
        std::vector<double> values(std::min(500, size - done));
        for (double& v : values) v = normal(rng);
        std::sort(values.begin(), values.end());
        fast.merge(std::span<const double>(values));
        Entries in;
        for (double v : values) in.push_back({v, 1, 0});
        slow.merge(in, true);
        done += static_cast<int>(values.size());
      }
      std::vector<double> qs;
      for (int i = 0; i <= 1000; ++i) qs.push_back(i / 1000.0);
      for (int i = size; i >= 0; --i) qs.push_back(static_cast<double>(i) / size);
      for (int i = 0; i < 500; ++i) qs.push_back(unit(rng));
      for (double q : {0.5, 0.5, 0.0, 1.0, 1e-300, 1 - 1e-16, std::nan("")}) qs.push_back(q);
      // Queries on a copy find where the shortcuts leave two answers open.
      Summary probe = fast;
      const double n = fast.total();
      for (const double q : qs) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(fast.query(q)),
                  std::bit_cast<std::uint64_t>(slow.query(q)))
            << kind.name << ", " << size << " values, q=" << q;
        fast.bound().withBracket([&](const auto& bracket) {
          const double t = std::ceil(q * n);
          const ErrorBound::Range range = bracket.at(n, t);
          const double low = std::ceil(range.lo / 2);
          const double high = std::ceil(range.hi / 2);
          if (low != high && probe.answerAt(t + low) != probe.answerAt(t + high)) ++split;
        });
      }
    }
  }
  EXPECT_GT(split, 20);
}

// The query index's landing search (blocks first, then one block) finds
// what std::upper_bound by value finds, for lists of every length around the
// block size, with runs of equal values across block ends, -0 and +0, and
// infinities, at every value in the list, the doubles either side, NaN and
// the infinities.
TEST(SummaryTest, IndexLandsAsUpperBound) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(5);
  for (std::size_t len = 1; len <= 70; ++len) {
    for (const int distinct : {1, 3, 1000}) {
      Entries l(len);
      for (Sample& e : l) {
        const int k = std::uniform_int_distribution<int>(0, distinct - 1)(rng);
        e = {k == 0 && distinct > 1 ? -kInf : static_cast<double>(k) - 1, 1, 0};
      }
      std::sort(l.begin(), l.end(),
                [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
      if (len > 2) l[1].Value = std::max(l[1].Value, -0.0), l[2].Value = std::max(l[2].Value, 0.0);
      std::sort(l.begin(), l.end(),
                [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
      QueryIndex index;
      std::vector<double> vs{std::nan(""), kInf, -kInf, -0.0, 0.0};
      for (const Sample& e : l) {
        vs.insert(vs.end(),
                  {e.Value, std::nextafter(e.Value, -kInf), std::nextafter(e.Value, kInf)});
      }
      for (const double v : vs) {
        const auto want = std::upper_bound(l.begin(), l.end(), v,
                                           [](double x, const Sample& e) { return x < e.Value; }) -
                          l.begin();
        ASSERT_EQ(index.landing(l, v), static_cast<std::size_t>(want))
            << len << " entries, v=" << v;
      }
    }
  }
}

// The ranks a query near a rank reads (rankThrough, landing), built on
// their own with the blocks summed side by side, are those of the whole
// index, summed left to right, for whole widths.
TEST(SummaryTest, IndexRanksAloneAreTheWholeIndexRanks) {
  std::mt19937_64 rng(3);
  for (const std::size_t len : {1, 2, 7, 8, 9, 16, 17, 63, 64, 65, 1000}) {
    Entries l(len);
    double v = 0;
    for (Sample& e : l) {
      v += static_cast<double>(rng() % 3);
      e = {v, static_cast<double>(1 + rng() % 1000), static_cast<double>(rng() % 50)};
    }
    QueryIndex whole;
    QueryIndex ranks;
    ranks.buildRanks(l, true);
    for (std::size_t j = 0; j < len; ++j) {
      ASSERT_EQ(ranks.rankThrough(l, j), whole.rankThrough(l, j)) << len << " entries, j=" << j;
      ASSERT_EQ(ranks.landing(l, l[j].Value), whole.landing(l, l[j].Value)) << len << ", " << j;
    }
    // The reaches are built when a query needs them.
    ASSERT_EQ(ranks.find(l, l.back().Width), whole.find(l, l.back().Width)) << len;
  }
}

TEST(SummaryTest, CountSaturates) {
  const struct {
    Entries in;
    std::int64_t want;
  } cases[] = {
      {{{1, 1e300, 0}}, std::numeric_limits<std::int64_t>::max()},
      {{{1, 1e308, 0}, {2, 1e308, 0}}, std::numeric_limits<std::int64_t>::max()},  // total +inf
      {{{1, 2.5, 0}}, 2},
  };
  for (const auto& c : cases) {
    Summary s(ErrorBound::lowBiased(0));
    s.merge(c.in);
    EXPECT_EQ(s.count(), c.want) << "first width " << c.in[0].Width;
  }
}

TEST(ErrorBoundTest, Bounds) {
  const auto targets1 = ErrorBound::targeted({{0.5, 0.05}});
  const auto five = ErrorBound::targeted(fixtures::kTargets);
  const double inf = std::numeric_limits<double>::infinity();
  const double largest = std::numeric_limits<double>::max();
  const struct {
    const char* name;
    ErrorBound f;
    double n, r, want;
  } cases[] = {
      {"low-biased on an empty summary", ErrorBound::lowBiased(0.01), 0, 0, 0},
      {"low-biased", ErrorBound::lowBiased(0.01), 5000, 1000, 20},
      {"high-biased at the top", ErrorBound::highBiased(0.01), 1000, 1000, 0},
      {"high-biased at the bottom", ErrorBound::highBiased(0.01), 1000, 0, 20},
      {"targeted on an empty summary", five, 0, 0, 0},
      {"targeted, upper branch", targets1, 100, 50, 10},
      {"targeted, lower branch", targets1, 100, 20, 16},
      {"targeted, empty table", ErrorBound::targeted({}), 100, 20, largest},
      {"targeted, quantile 0 has no effect", ErrorBound::targeted({{0, 0.1}}), 100, 20, largest},
      {"targeted, quantile -0 is quantile 0", ErrorBound::targeted({{-0.0, 0.1}}), 100, 20,
       largest},
      {"targeted, quantile 1 below the top", ErrorBound::targeted({{1, 0.1}}), 100, 20, largest},
      {"targeted, quantile 1 at the top", ErrorBound::targeted({{1, 0.1}}), 100, 100, 20},
      {"targeted, an infinite term never counts", ErrorBound::targeted({{0.5, 0.1}}), 100, inf,
       largest},
      {"targeted, a quantile outside [0, 1] is dropped",
       ErrorBound::targeted({{1.5, 0.1}, {0.5, 0.05}}), 100, 20, 16},
      {"targeted, a NaN error is 0", ErrorBound::targeted({{0.5, std::nan("")}}), 100, 20, 0},
      {"low-biased, a negative epsilon is 0", ErrorBound::lowBiased(-0.01), 100, 20, 0},
      {"high-biased, a NaN epsilon is 0", ErrorBound::highBiased(std::nan("")), 100, 20, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.f.at(c.n, c.r), c.want) << c.name;
    EXPECT_FALSE(std::signbit(c.f.at(c.n, c.r))) << c.name;
  }
}

TEST(ErrorBoundTest, ParametersAreCanonical) {
  const double nan = std::nan("");
  const struct {
    const char* name;
    ErrorBound f;
    BoundParameters want;
  } cases[] = {
      {"low-biased", ErrorBound::lowBiased(0.01), {BoundKind::kLowBiased, 0.01, {}}},
      {"low-biased, NaN", ErrorBound::lowBiased(nan), {BoundKind::kLowBiased, 0, {}}},
      {"high-biased, negative", ErrorBound::highBiased(-1), {BoundKind::kHighBiased, 0, {}}},
      {"targeted, cleaned",
       ErrorBound::targeted({{-0.5, 0.1}, {-0.0, 0.2}, {0.5, -0.1}, {0.9, 0.01}, {2, 0.1}}),
       {BoundKind::kTargeted, 0, {{0, 0.2}, {0.5, 0}, {0.9, 0.01}}}},
  };
  for (const auto& c : cases) {
    const BoundParameters got = c.f.parameters();
    EXPECT_TRUE(got == c.want) << c.name;
    EXPECT_FALSE(std::signbit(got.Epsilon)) << c.name;
    for (const auto& [q, e] : got.Targets) {
      EXPECT_FALSE(std::signbit(q) || std::signbit(e)) << c.name;
    }
  }
}

}  // namespace
}  // namespace quantile::internal
