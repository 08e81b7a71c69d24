// The compressed summary and the error bounds, driven directly.

#include "quantile/internal/summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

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

stream withBound(std::function<double(double, double)> f) {
  return stream(invariant::custom(std::move(f)));
}

TEST(SummaryTest, WorkedTraceUnderHalfRank) {
  // f(r) = 0.5 r, the low-biased bound with epsilon 0.25.
  stream s(invariant::lowBiased(0.25));
  s.merge(units({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(s.total(), 8);
  EXPECT_EQ(s.entries(),
            (Entries{{1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {6, 2, 0}, {8, 2, 0}}));

  s.merge(units({4.5, 9}));
  EXPECT_EQ(s.total(), 10);
  EXPECT_EQ(
      s.entries(),
      (Entries{{1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {4.5, 1, 1}, {6, 2, 0}, {9, 3, 0}}));

  const struct {
    double q, want;
  } cases[] = {{0, 1}, {0.1, 2}, {0.25, 4}, {0.5, 6}, {0.75, 9}, {0.9, 9}, {1, 9}};
  for (const auto& c : cases) EXPECT_EQ(s.query(c.q), c.want) << "q=" << c.q;
}

TEST(SummaryTest, MergeEdgeCases) {
  const auto below10 = [](double, double) { return 1.5; };
  {
    SCOPED_TRACE("units into an empty summary are appended with delta 0");
    stream s = withBound(below10);
    s.merge(units({5, 7, 9}));
    EXPECT_EQ(s.entries(), units({5, 7, 9}));
    EXPECT_EQ(s.total(), 3);
  }
  {
    SCOPED_TRACE("an appended sample gets delta 0 whatever it carried");
    stream s = withBound(below10);
    const Entries in{{3, 2, 4}};
    s.merge(in);
    EXPECT_EQ(s.entries(), (Entries{{3, 2, 0}}));
  }
  {
    SCOPED_TRACE("samples below every entry land in front, taking max(delta, floor(f) - 1)");
    stream s = withBound([](double, double r) { return 7.5 + r / 10; });
    const Entries old{{10, 100, 0}, {20, 100, 0}};
    s.merge(old);
    const Entries in{{1, 100, 3}, {2, 100, 20}};
    s.merge(in);
    // 1 lands at r = 0: max(3, floor(7.5) - 1) = 6; 2 lands at r = 100: max(20, 16) = 20.
    EXPECT_EQ(s.entries(), (Entries{{1, 100, 6}, {2, 100, 20}, {10, 100, 0}, {20, 100, 0}}));
  }
  {
    SCOPED_TRACE("under the low-biased bound the front sample keeps its own delta");
    stream s(invariant::lowBiased(0.01));
    s.merge(units({10}));
    const Entries in{{1, 1, 2}};
    s.merge(in);
    EXPECT_EQ(s.entries(), (Entries{{1, 1, 2}, {10, 1, 0}}));
  }
  {
    SCOPED_TRACE("an equal value lands after the existing one");
    stream s = withBound([](double, double) { return 0; });
    const Entries first{{7, 1, 0}};
    const Entries second{{7, 2, 0}};
    s.merge(first);
    s.merge(second);
    EXPECT_EQ(s.entries(), (Entries{{7, 1, 0}, {7, 2, 0}}));
  }
  {
    SCOPED_TRACE("the bound sees n without the sample being placed");
    std::vector<std::pair<double, double>> calls;
    stream s = withBound([&calls](double n, double r) {
      calls.emplace_back(n, r);
      return 0;
    });
    s.merge(units({10}));
    calls.clear();
    s.merge(units({1, 2}));
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(1.0, 0.0));
    EXPECT_EQ(calls[1], std::make_pair(2.0, 1.0));
  }
  {
    SCOPED_TRACE("a NaN bound gives a NaN delta");
    stream s = withBound([](double n, double) { return n > 1 ? std::nan("") : 0; });
    s.merge(units({5, 6}));
    s.merge(units({1}));
    EXPECT_TRUE(std::isnan(s.entries()[0].Delta));
  }
}

TEST(SummaryTest, CompressFoldsTowardTheLargestValue) {
  stream s = withBound([](double, double) { return 10; });
  s.merge(units({1, 2, 3}));
  EXPECT_EQ(s.entries(), (Entries{{3, 3, 0}}));
}

TEST(SummaryTest, CompressWithNaNBoundFoldsNothing) {
  stream s = withBound([](double, double) { return std::nan(""); });
  s.merge(units({1, 2, 3}));
  EXPECT_EQ(s.entries().size(), 3u);
}

TEST(SummaryTest, SecondPassWithWholeWidthsFoldsNothing) {
  stream s(invariant::targeted({{0.5, 0.05}, {0.99, 0.001}}));
  std::vector<double> values;
  for (int i = 0; i < 2000; ++i) values.push_back(std::fmod(i * 7919.0, 2003.0));
  std::sort(values.begin(), values.end());
  s.merge(values);
  const Entries once = s.entries();
  s.compress();
  EXPECT_EQ(s.entries(), once);
}

TEST(SummaryTest, QueryAndCount) {
  stream one = withBound([](double, double) { return 0; });
  one.merge(units({42}));
  for (double q : {0.0, 0.5, 1.0}) EXPECT_EQ(one.query(q), 42) << q;

  stream s = withBound([](double, double) { return 0; });
  const Entries in{{1, 1.5, 0}, {2, 1, 0}};
  s.merge(in);
  EXPECT_EQ(s.count(), 2);
  s.reset();
  EXPECT_EQ(s.count(), 0);
  EXPECT_TRUE(s.empty());
}

TEST(SummaryTest, CountSaturates) {
  const struct {
    double width;
    std::int64_t want;
  } cases[] = {
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
      {std::nan(""), 0},
      {-2.5, -2},
  };
  for (const auto& c : cases) {
    stream s = withBound([](double, double) { return 0; });
    const Entries in{{1, c.width, 0}};
    s.merge(in);
    EXPECT_EQ(s.count(), c.want) << "width " << c.width;
  }
}

TEST(InvariantTest, Bounds) {
  const auto targets1 = invariant::targeted({{0.5, 0.05}});
  const auto five =
      invariant::targeted({{0.01, 0.001}, {0.1, 0.01}, {0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}});
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    invariant f;
    double n, r, want;
  } cases[] = {
      {"low-biased on an empty summary", invariant::lowBiased(0.01), 0, 0, 0},
      {"low-biased", invariant::lowBiased(0.01), 5000, 1000, 20},
      {"high-biased at the top", invariant::highBiased(0.01), 1000, 1000, 0},
      {"high-biased at the bottom", invariant::highBiased(0.01), 1000, 0, 20},
      {"targeted on an empty summary", five, 0, 0, 0},
      {"targeted, upper branch", targets1, 100, 50, 10},
      {"targeted, lower branch", targets1, 100, 20, 16},
      {"targeted, empty table", invariant::targeted({}), 100, 20,
       std::numeric_limits<double>::max()},
      {"targeted, quantile 0 has no effect", invariant::targeted({{0, 0.1}}), 100, 20,
       std::numeric_limits<double>::max()},
      {"targeted, quantile 1 below the top", invariant::targeted({{1, 0.1}}), 100, 20,
       std::numeric_limits<double>::max()},
      {"targeted, quantile 1 at the top", invariant::targeted({{1, 0.1}}), 100, 100, 20},
      {"targeted, an infinite term never counts", invariant::targeted({{0.5, 0.1}}), 100, inf,
       std::numeric_limits<double>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f(c.n, c.r), c.want) << c.name;
}

TEST(InvariantTest, TargetedIsTheMinimumInTheStatedOperationOrder) {
  const std::map<double, double> table{{0.01, 0.001}, {0.1, 0.01},   {0.5, 0.05},
                                       {0.9, 0.01},   {0.99, 0.001}, {0.3, 0.007}};
  const invariant f = invariant::targeted(table);
  for (double n : {1.0, 77.0, 1000.0, 100100.0, 3e9}) {
    for (double r = -3; r <= n + 3; r += std::max(1.0, n / 97.3)) {
      double m = std::numeric_limits<double>::max();
      for (const auto& [q, e] : table) {
        const double term = r >= n * q ? (2 * e * r) / q : (2 * e * (n - r)) / (1 - q);
        if (term < m) m = term;
      }
      EXPECT_EQ(f(n, r), m) << "n=" << n << " r=" << r;
    }
  }
}

}  // namespace
}  // namespace quantile::internal
