// The public stream: exact answers before the first flush, the constructors'
// worked results, merging, resetting, and the answers for unusual input.

#include "quantile/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "quantile/combine.h"
#include "quantile/serialize.h"

namespace quantile {
namespace {

using fixtures::kTargets;
using fixtures::kTargetsSmallEpsilon;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(StreamTest, NewStreamIsEmpty) {
  Stream s = NewTargeted({{0.99, 0.001}});
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Count(), 0);
  EXPECT_TRUE(s.Samples().empty());
}

TEST(StreamTest, ExactBeforeTheFirstFlush) {
  Stream s = NewTargeted(kTargets);
  for (int v = 100; v >= 1; --v) s.Insert(v);
  EXPECT_EQ(s.Count(), 100);
  for (double q : {0.01, 0.1, 0.5, 0.9, 0.99}) EXPECT_EQ(s.Query(q), 100 * q) << q;

  Stream one = NewTargeted({{0.99, 0.01}});
  one.Insert(3.14);
  EXPECT_EQ(one.Query(0.9), 3.14);
}

TEST(StreamTest, SamplesBeforeTheFirstFlushKeepInsertionOrder) {
  Stream s = NewLowBiased(0.01);
  for (int v = 1; v <= 100; ++v) s.Insert(101 - v);
  Samples got = s.Samples();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got[i].Value, 100 - i);
    EXPECT_EQ(got[i].Width, 1);
    EXPECT_EQ(got[i].Delta, 0);
  }
  s.Query(0.5);  // sorts the buffer
  EXPECT_EQ(s.Samples().front().Value, 1);
}

// Size and Pending read the stream as it stands, without flushing it.
TEST(StreamTest, SizeAndPendingDoNotFlush) {
  Stream s = NewLowBiased(0.01);
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.Pending(), 0u);
  for (int v = 0; v < 499; ++v) s.Insert(v);
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.Pending(), 499u);
  s.Insert(499);  // the 500th flushes
  EXPECT_EQ(s.Pending(), 0u);
  const std::size_t entries = s.Size();
  EXPECT_GT(entries, 0u);
  for (int v = 500; v < 510; ++v) s.Insert(v);
  EXPECT_EQ(s.Size(), entries);
  EXPECT_EQ(s.Pending(), 10u);
  const std::size_t flushed = s.Samples().size();  // Samples flushes
  EXPECT_EQ(s.Size(), flushed);
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(StreamTest, FiveHundredthInsertFlushes) {
  Stream s = NewLowBiased(0.01);
  for (int v = 0; v < 499; ++v) s.Insert(v);
  EXPECT_EQ(s.Samples().size(), 499u);  // still the buffer
  s.Insert(499);
  const Samples summary = s.Samples();
  EXPECT_FALSE(summary.empty());
  EXPECT_LT(summary.size(), 500u);
  double width = 0;
  for (const Sample& x : summary) width += x.Width;
  EXPECT_EQ(width, 500);

  s.Insert(1000);
  EXPECT_EQ(s.Count(), 501);
  EXPECT_EQ(s.Query(1), 1000);  // the pending value is merged first
}

// Each stream is fed 0, 1, ..., 499; the 500th insert flushes, so every answer
// comes from the summary.
TEST(StreamTest, WorkedResults) {
  const double qs[] = {0, 0.01, 0.1, 0.5, 0.9, 0.99, 1};
  const struct {
    const char* name;
    Stream s;
    std::size_t entries;
    std::vector<double> answers;
  } cases[] = {
      // Inserted values take only the delta that reaches the entry above,
      // and a fold fits the bound across its whole span: the high-biased
      // and targeted lists differ from a fold test at one rank.
      {"low-biased 0.01", NewLowBiased(0.01), 192, {0, 5, 50, 252, 454, 499, 499}},
      {"high-biased 0.01", NewHighBiased(0.01), 193, {0, 7, 51, 250, 450, 495, 499}},
      {"targeted", NewTargeted(kTargets), 59, {0, 5, 48, 238, 454, 495, 499}},
      {"targeted small epsilon",
       NewTargeted(kTargetsSmallEpsilon),
       310,
       {0, 5, 50, 249, 450, 495, 499}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    for (int v = 0; v < 500; ++v) c.s.Insert(v);
    EXPECT_EQ(c.s.Samples().size(), c.entries);
    for (std::size_t i = 0; i < std::size(qs); ++i) {
      EXPECT_EQ(c.s.Query(qs[i]), c.answers[i]) << "q=" << qs[i];
    }
    EXPECT_EQ(c.s.Samples().size(), c.entries);
  }
}

TEST(StreamTest, EmptyTargetTableAnswersTheLargestValue) {
  Stream s = NewTargeted({});
  for (int v = 0; v < 1000; ++v) s.Insert(v % 2 ? v : 1000 - v);
  EXPECT_EQ(s.Samples().size(), 1u);
  for (double q : {0.0, 0.5, 1.0}) EXPECT_EQ(s.Query(q), 1000) << q;
}

TEST(StreamTest, MergeSortsTheCallersListAndLeavesTheBuffer) {
  Stream s = NewLowBiased(0.01);
  s.Insert(100);  // pending
  Samples in{{3, 1, 0}, {2, 1, 0}, {1, 1, 0}};
  s.Merge(in);
  EXPECT_EQ(in[0].Value, 1);
  EXPECT_EQ(in[1].Value, 2);
  EXPECT_EQ(in[2].Value, 3);
  EXPECT_EQ(s.Count(), 4);
  // The merge made the stream flushed: the query goes through the summary,
  // after merging the pending 100.
  EXPECT_EQ(s.Query(1), 100);
  EXPECT_EQ(s.Samples().size(), 4u);
}

TEST(StreamTest, MergeOfAnotherStreamsSamples) {
  Stream a = NewTargeted(kTargets);
  Stream b = NewTargeted(kTargets);
  for (int v = 0; v < 5000; ++v) (v % 2 ? a : b).Insert(v);
  Samples fromB = b.Samples();
  a.Merge(fromB);
  EXPECT_EQ(a.Count(), 5000);
  EXPECT_NEAR(a.Query(0.5), 2500, 0.05 * 5000 * 2);
}

TEST(StreamTest, ResetReturnsToExactAnswers) {
  Stream s = NewHighBiased(0.01);
  for (int v = 0; v < 1234; ++v) s.Insert(v);
  s.Reset();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Query(0.5), 0);
  for (int v = 10; v >= 1; --v) s.Insert(v);
  EXPECT_EQ(s.Query(0.5), 5);
  EXPECT_EQ(s.Samples().size(), 10u);
}

TEST(StreamTest, CopiesAreIndependent) {
  Stream a = NewLowBiased(0.01);
  for (int v = 0; v < 700; ++v) a.Insert(v);
  Stream b = a;
  b.Insert(5000);
  EXPECT_EQ(a.Count(), 700);
  EXPECT_EQ(b.Count(), 701);
  EXPECT_EQ(a.Query(1), 699);
  Stream moved = std::move(b);
  EXPECT_EQ(moved.Query(1), 5000);
  b = a;  // a moved-from stream can be assigned and used again
  b.Insert(1);
  EXPECT_EQ(b.Count(), 701);
}

// A stream at rest after ShrinkToFit (its entries packed when they fit) is
// the same stream to every reader: its bytes, size, answers and ranks, a
// merge or combination that reads it in place, and the inserts after it,
// bit for bit against a copy that was never shrunk. With non-whole widths
// (merged samples) the entries stay unpacked and the same holds.
TEST(StreamTest, ShrinkToFitChangesNothingAReaderSees) {
  const auto bitsOf = [](const Samples& x) {
    std::vector<std::uint64_t> out;
    for (const Sample& e : x) {
      out.insert(out.end(),
                 {std::bit_cast<std::uint64_t>(e.Value), std::bit_cast<std::uint64_t>(e.Width),
                  std::bit_cast<std::uint64_t>(e.Delta)});
    }
    return out;
  };
  for (const bool fractional : {false, true}) {
    for (Stream (*make)() :
         {+[] { return NewLowBiased(0.001); }, +[] { return NewHighBiased(0.0001); },
          +[] { return NewTargeted(kTargets); }}) {
      SCOPED_TRACE(ToString(make().Bound()) + (fractional ? " fractional" : ""));
      std::mt19937_64 rng(17);
      std::normal_distribution<double> normal;
      Stream shrunk = make();
      for (int i = 0; i < 100000; ++i) shrunk.Insert(std::round(normal(rng) * 1000));
      if (fractional) {
        Samples extra{{0.5, 2.5, 0}, {1.5, 0.25, 1}};
        shrunk.Merge(extra);
      }
      shrunk.Query(0.5);  // settles the pending values
      Stream plain = shrunk;
      Stream other = make();
      for (int i = 0; i < 3000; ++i) other.Insert(normal(rng) * 900);
      shrunk.ShrinkToFit();
      ASSERT_EQ(Serialize(shrunk), Serialize(plain));
      ASSERT_EQ(shrunk.Size(), plain.Size());
      ASSERT_EQ(shrunk.Count(), plain.Count());
      {
        // Read in place as the other side of a merge, and as a part.
        Stream a = other, b = other;
        ASSERT_TRUE(a.Merge(static_cast<const Stream&>(shrunk)));
        ASSERT_TRUE(b.Merge(static_cast<const Stream&>(plain)));
        ASSERT_EQ(bitsOf(a.Samples()), bitsOf(b.Samples()));
        Stream* const parts1[] = {&shrunk, &other};
        Stream* const parts2[] = {&plain, &other};
        ASSERT_EQ(bitsOf(Combine(parts1)->Samples()), bitsOf(Combine(parts2)->Samples()));
      }
      shrunk.ShrinkToFit();
      for (const double q : {0.001, 0.01, 0.5, 0.99, 0.9999}) {
        ASSERT_EQ(shrunk.QueryWithRanks(q), plain.QueryWithRanks(q)) << q;
        shrunk.ShrinkToFit();
        ASSERT_EQ(std::bit_cast<std::uint64_t>(shrunk.Query(q)),
                  std::bit_cast<std::uint64_t>(plain.Query(q)))
            << q;
        shrunk.ShrinkToFit();
        ASSERT_EQ(shrunk.CountAtOrBelow(q * 1000), plain.CountAtOrBelow(q * 1000)) << q;
      }
      shrunk.ShrinkToFit();
      for (int i = 0; i < 20000; ++i) {
        const double v = normal(rng) * 1000;
        shrunk.Insert(v);
        plain.Insert(v);
      }
      ASSERT_EQ(bitsOf(shrunk.Samples()), bitsOf(plain.Samples()));
    }
  }
}

// A moved-from stream is empty, whether it was moved by construction or by
// assignment, held only pending values or a summary as well, and it then
// counts and answers only what it is given afterwards.
TEST(StreamTest, MovedFromStreamIsEmpty) {
  for (int inserted : {200, 1200}) {
    for (bool assign : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << inserted << " values, moved by " << (assign ? "assignment" : "construction"));
      Stream from = NewLowBiased(0.01);
      for (int v = 0; v < inserted; ++v) from.Insert(v);
      Stream to = NewLowBiased(0.01);
      if (assign) {
        to = std::move(from);
      } else {
        Stream constructed(std::move(from));
        to = std::move(constructed);
      }
      EXPECT_EQ(to.Count(), inserted);
      EXPECT_EQ(from.Count(), 0);
      EXPECT_TRUE(from.Samples().empty());
      EXPECT_EQ(from.Query(0.5), 0);
      for (int v = 0; v < 600; ++v) from.Insert(7);
      EXPECT_EQ(from.Count(), 600);
      EXPECT_EQ(from.Query(0.5), 7);
    }
  }
}

TEST(StreamTest, NaNInsertIsIgnored) {
  Stream s = NewTargeted(kTargets);
  s.Insert(kNaN);
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Query(0.5), 0);
  for (int i = 0; i < 2000; ++i) {
    s.Insert(i % 3 ? kNaN : i);
  }
  EXPECT_EQ(s.Count(), 667);
  for (const Sample& x : s.Samples()) EXPECT_FALSE(std::isnan(x.Value));
}

TEST(StreamTest, MergeDropsSamplesWithoutAPlaceInTheRanks) {
  Stream s = NewLowBiased(0.01);
  Samples in{{2, 1, 0},    {kNaN, 5, 0}, {1, 1, 0},     {4, kNaN, 0},
             {5, kInf, 0}, {6, -1, 0},   {7, -kInf, 0}, {3, 0, 0}};
  s.Merge(in);
  ASSERT_EQ(in.size(), 8u);  // the caller's list keeps every entry
  EXPECT_EQ(in[0].Value, 1);
  EXPECT_EQ(in[1].Value, 2);
  EXPECT_EQ(in[2].Value, 3);
  for (std::size_t i = 3; i < in.size(); ++i) {
    EXPECT_TRUE(std::isnan(in[i].Value) || !std::isfinite(in[i].Width) || in[i].Width < 0) << i;
  }
  EXPECT_EQ(s.Count(), 2);
  EXPECT_EQ(s.Samples().size(), 3u);
}

// One bad sample must not disable the summary for the rest of its life.
TEST(StreamTest, ABadWidthLeavesTheSummaryWorking) {
  for (double width : {kNaN, kInf, -1.0}) {
    Stream s = NewLowBiased(0.01);
    Samples bad{{1, width, 0}};
    s.Merge(bad);
    for (int v = 0; v < 100'000; ++v) s.Insert(v);
    EXPECT_EQ(s.Count(), 100'000) << width;
    EXPECT_LT(s.Samples().size(), 2000u) << width;
    EXPECT_NEAR(s.Query(0.5), 50'000, 0.01 * 50'000) << width;
  }
}

// A NaN or negative error is no error at all: every value is kept and the
// answers are those of a stream built with error 0, the exact ones.
TEST(StreamTest, UnsoundErrorsAnswerExactly) {
  const struct {
    const char* name;
    Stream s;
    Stream exact;
  } cases[] = {
      {"low-biased NaN", NewLowBiased(kNaN), NewLowBiased(0)},
      {"low-biased negative", NewLowBiased(-0.01), NewLowBiased(0)},
      {"high-biased NaN", NewHighBiased(kNaN), NewHighBiased(0)},
      {"targeted NaN error", NewTargeted({{0.5, kNaN}}), NewTargeted({{0.5, 0}})},
      {"targeted negative error", NewTargeted({{0.5, -1}, {0.9, 0.01}}),
       NewTargeted({{0.5, 0}, {0.9, 0.01}})},
  };
  for (auto [name, s, exact] : cases) {
    EXPECT_TRUE(s.Bound() == exact.Bound()) << name;
    for (int i = 0; i < 5000; ++i) {
      const double v = static_cast<double>((i * 7919) % 5000);
      s.Insert(v);
      exact.Insert(v);
    }
    EXPECT_EQ(s.Query(0), 0) << name;
    EXPECT_EQ(s.Query(1), 4999) << name;
    for (double q : {0.01, 0.25, 0.5, 0.99}) EXPECT_EQ(s.Query(q), exact.Query(q)) << name << q;
  }
}

TEST(StreamTest, MergeOfAStreamChecksTheBound) {
  Stream a = NewTargeted(kTargets);
  Stream b = NewTargeted(kTargets);
  for (int v = 0; v < 3000; ++v) a.Insert(v);
  for (int v = 3000; v < 3100; ++v) b.Insert(v);  // pending only
  ASSERT_TRUE(a.Merge(b));
  EXPECT_EQ(a.Count(), 3100);
  EXPECT_EQ(b.Count(), 100);  // other is not changed
  ASSERT_TRUE(a.Merge(a));    // into itself: every count doubles
  EXPECT_EQ(a.Count(), 6200);

  Stream exact = NewLowBiased(0);  // unflushed into unflushed stays exact
  Stream part = NewLowBiased(0);
  for (int v = 1; v <= 100; ++v) (v % 2 ? exact : part).Insert(v);
  ASSERT_TRUE(exact.Merge(part));
  EXPECT_EQ(exact.Query(0.5), 50);

  for (Stream other : {NewLowBiased(0.01), NewHighBiased(0.01), NewTargeted({{0.5, 0.05}})}) {
    const Samples before = a.Samples();
    EXPECT_FALSE(a.Merge(other));
    EXPECT_EQ(a.Samples(), before);
    EXPECT_EQ(a.Count(), 6200);
  }
}

TEST(StreamTest, QueryOutsideTheUnitIntervalOnTheExactPath) {
  Stream s = NewLowBiased(0.01);
  for (int v = 1; v <= 10; ++v) s.Insert(v);
  const struct {
    double q, want;
  } cases[] = {{-1, 1},   {-kInf, 1}, {kNaN, 1}, {0, 1},     {0.15, 1},  {0.2, 2},
               {0.35, 3}, {1, 10},    {1.5, 10}, {kInf, 10}, {1e300, 10}};
  for (const auto& c : cases) EXPECT_EQ(s.Query(c.q), c.want) << "q=" << c.q;
}

TEST(StreamTest, QueryOutsideTheUnitIntervalOnTheSummary) {
  Stream s = NewTargeted(kTargets);
  for (int v = 0; v < 5000; ++v) s.Insert(v);
  const double lowest = s.Query(0);
  const double highest = s.Query(1);
  EXPECT_EQ(s.Query(-1), lowest);
  EXPECT_EQ(s.Query(-kInf), lowest);
  EXPECT_EQ(s.Query(2), highest);
  EXPECT_EQ(s.Query(kInf), highest);
  EXPECT_EQ(s.Query(kNaN), highest);
}

// On the summary a q outside [0, 1] answers as the nearest end does, for every
// kind of stream and however far outside it lies.
TEST(StreamTest, QueryFarOutsideTheUnitIntervalOnTheSummary) {
  const struct {
    const char* name;
    Stream s;
  } streams[] = {{"low-biased", NewLowBiased(0.01)},
                 {"high-biased", NewHighBiased(0.01)},
                 {"targeted", NewTargeted(kTargets)}};
  for (auto [name, s] : streams) {
    for (int v = 0; v < 5000; ++v) s.Insert(v);
    const double lowest = s.Query(0);
    const double highest = s.Query(1);
    for (double q : {-1.0, -1e300, std::numeric_limits<double>::lowest(), -kInf}) {
      EXPECT_EQ(s.Query(q), lowest) << name << " q=" << q;
    }
    for (double q : {2.0, 1e300, kInf}) EXPECT_EQ(s.Query(q), highest) << name << " q=" << q;
  }
}

TEST(StreamTest, InfinitiesAreOrdinaryValues) {
  Stream s = NewLowBiased(0.01);
  s.Insert(kInf);
  s.Insert(-kInf);
  s.Insert(0);
  EXPECT_EQ(s.Query(0), -kInf);
  EXPECT_EQ(s.Query(1), kInf);
  for (int i = 0; i < 600; ++i) s.Insert(i % 2 ? kInf : -kInf);
  EXPECT_EQ(s.Query(0), -kInf);
  EXPECT_EQ(s.Query(1), kInf);
}

TEST(StreamTest, CountSaturatesWithHugeMergedWidths) {
  Stream s = NewLowBiased(0.01);
  for (int v = 0; v < 10; ++v) s.Insert(v);
  Samples in{{1, 1e300, 0}};
  s.Merge(in);
  EXPECT_EQ(s.Count(), std::numeric_limits<std::int64_t>::max());
  Samples two{{1, 1e308, 0}, {2, 1e308, 0}};  // a total that overflows to +inf
  Stream t = NewLowBiased(0.01);
  t.Merge(two);
  EXPECT_EQ(t.Count(), std::numeric_limits<std::int64_t>::max());
}

// A run of equal values costs at most two entries (its first and last): 2 *
// 10^6 values drawn from D distinct integers leave at most 2 * D entries
// beyond what the same stream keeps for as many continuous values. Self
// merges, which make every value a tie, stay as small.
TEST(StreamTest, TiedValuesCostAtMostTwoEntriesEach) {
  const struct {
    const char* name;
    Stream (*make)();
  } kinds[] = {
      {"low-biased 0.01", [] { return NewLowBiased(0.01); }},
      {"high-biased 0.01", [] { return NewHighBiased(0.01); }},
      {"targeted", [] { return NewTargeted(kTargets); }},
      {"targeted at 0.001",
       [] {
         return NewTargeted({{0.001, 0.0001}, {0.5, 0.01}});
       }},
  };
  constexpr int kValues = 2'000'000;
  for (const auto& kind : kinds) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    Stream continuous = kind.make();
    for (int i = 0; i < kValues; ++i) continuous.Insert(normal(rng));
    const std::size_t base = continuous.Samples().size();
    for (const int distinct : {10, 100, 1000}) {
      Stream s = kind.make();
      for (int i = 0; i < kValues; ++i) s.Insert(static_cast<double>(rng() % distinct));
      const std::size_t entries = s.Samples().size();
      EXPECT_LE(entries, 2 * static_cast<std::size_t>(distinct) + base)
          << kind.name << ", " << distinct << " distinct values";
      EXPECT_EQ(s.Count(), kValues);
      for (int self = 0; self < 20; ++self) ASSERT_TRUE(s.Merge(s));
      EXPECT_LE(s.Samples().size(), 2 * static_cast<std::size_t>(distinct) + base)
          << kind.name << ", " << distinct << " distinct values, after 20 self-merges";
      EXPECT_EQ(s.Count(), std::int64_t{kValues} << 20);
    }
  }
}

// A bound that rises steeply with the rank (a target at q = 0.01 with error
// 0.001 allows 0.2 ranks more per rank below it) must not let an entry grow
// wider than the bound at its lowest rank: a value inserted just below it
// takes a delta that reaches its highest rank, and values arriving there
// would pile up, unable to fold, until the bound caught up (in one such
// stream to 521 entries at 10^6 values and 62,837 at 10^8, against about 72).
// Random, ascending and tied input.
TEST(StreamTest, SizeStaysBoundedThroughTheStream) {
  for (Stream (*make)() :
       {+[] {
          return NewTargeted({{0.01, 0.001}, {0.1, 0.01}, {0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}});
        },
        +[] { return NewLowBiased(0.01); }}) {
    for (const char* input : {"random", "ascending", "tied"}) {
      Stream s = make();
      SCOPED_TRACE(ToString(s.Bound()) + ", " + input);
      std::mt19937_64 rng(7);
      std::normal_distribution<double> normal;
      std::size_t largest = 0;
      for (int i = 1; i <= 1000000; ++i) {
        const std::string_view in = input;
        s.Insert(in == "random"      ? normal(rng)
                 : in == "ascending" ? static_cast<double>(i)
                                     : std::round(normal(rng) * 30));
        if (i % 500 == 0 && i >= 20000) largest = std::max(largest, s.Size());
      }
      EXPECT_LE(largest, 2 * s.Size()) << "entries at the end: " << s.Size();
    }
  }
}

// Values that keep landing below every entry (descending input) take a delta
// that reaches the first entry's highest rank; where the bound at the low
// end is wide (high-biased, targeted), a first entry as wide as it would
// leave each of them standing alone (one such stream kept 274,054 entries
// of 10^6 values, against 808 for random input). Every kind holds about as
// many entries for descending input as for random input. Past a round trip
// and a merge (whose combined first entry carries the other part's range),
// the size may settle higher, but stops growing: another 200,000 descending
// values add at most a tenth (before the first-entry rule they added half).
TEST(StreamTest, DescendingInputStaysAsSmallAsRandomInput) {
  for (Stream (*make)() : {+[] { return NewHighBiased(0.01); }, +[] { return NewLowBiased(0.01); },
                           +[] { return NewTargeted(fixtures::kTargets); },
                           +[] {
                             return NewTargeted({{0.5, 0.01}});
                           }}) {
    Stream descending = make();
    Stream random = make();
    SCOPED_TRACE(ToString(random.Bound()));
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    std::size_t settled = 0;
    for (int i = 0; i < 600000; ++i) {
      if (i == 200000) {
        EXPECT_LE(descending.Size(), 2 * random.Size());
        std::optional<Stream> back = Deserialize(Serialize(descending));
        ASSERT_TRUE(back);
        descending = std::move(*back);
        Stream part = make();
        for (int k = 0; k < 5000; ++k) part.Insert(-static_cast<double>(i) - 0.5 - k);
        ASSERT_TRUE(descending.Merge(part));
      }
      if (i == 400000) settled = descending.Size();
      descending.Insert(-static_cast<double>(i));
      if (i < 200000) random.Insert(normal(rng));
    }
    EXPECT_LE(10 * descending.Size(), 11 * settled) << "entries at 400,000 values: " << settled;
  }
}

// The bottom of a high-biased stream: its first entry leaves half the bound
// at rank 0 free, so the lowest quantiles keep the bound too (when the first
// entry could take all of it, q = 0.001 answered up to 1.49 times the bound
// away on these streams).
TEST(StreamTest, HighBiasedHoldsItsBoundAtTheBottom) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Stream s = NewHighBiased(0.01);
    std::vector<double> a;
    for (int i = 0; i < 200000; ++i) {
      a.push_back(normal(rng));
      s.Insert(a.back());
    }
    std::sort(a.begin(), a.end());
    const double n = static_cast<double>(a.size());
    for (const double q : {0.0005, 0.001, 0.002, 0.005, 0.01}) {
      const double v = s.Query(q);
      // The ranks v stands at, and the nearest rank of q.
      const auto lo = static_cast<double>(std::lower_bound(a.begin(), a.end(), v) - a.begin() + 1);
      const auto hi = static_cast<double>(std::upper_bound(a.begin(), a.end(), v) - a.begin());
      const double k = std::max(1.0, std::ceil(q * n));
      const double error = k < lo ? lo - k : k > hi ? k - hi : 0;
      EXPECT_LE(error, 0.01 * (1 - q) * n) << "seed " << seed << ", q = " << q;
    }
  }
}

// A flush into a total at or past 2^53, where adding one value at a time
// would round each away, counts every value; an infinite total with finite
// widths is no state a stream can reach.
TEST(StreamTest, CountsStayTruePastTwoToThe53) {
  Stream s = NewLowBiased(0.01);
  Samples big{{0, 9007199254740992.0, 0}};  // 2^53
  s.Merge(big);
  for (int i = 0; i < 1000; ++i) s.Insert(1 + i);
  s.Samples();  // flushes the pending values
  EXPECT_EQ(s.Count(), std::int64_t{9007199254740992} + 1000);
}

}  // namespace
}  // namespace quantile
