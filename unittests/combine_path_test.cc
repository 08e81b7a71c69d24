// The compressing combination's fast fold (internal::SweepPath) gives the
// entries of the general one, bit for bit, on a table of cases: tied values,
// tiny streams, exact streams with pending values, packed entries, fixed
// and growing batches, the three kinds of bound, two lists and three, and
// merged samples whose deltas are not whole (where the fast fold must give
// way to the general one).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quantile/internal/combine.h"
#include "quantile/internal/stream_state.h"
#include "quantile/stream.h"
#include "unittests/fixtures.h"

namespace quantile {
namespace {

using internal::SweepPath;

struct Kind {
  std::string name;
  std::function<Stream(const StreamOptions&)> make;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k{
      {"low", [](const StreamOptions& o) { return NewLowBiased(0.01, o); }},
      {"high", [](const StreamOptions& o) { return NewHighBiased(0.001, o); }},
      {"highExact", [](const StreamOptions& o) { return NewHighBiased(0, o); }},
      {"targeted", [](const StreamOptions& o) { return NewTargeted(fixtures::kTargets, o); }},
  };
  return k;
}

// The values of one part: `count` of them, drawn by `shape` from `seed`.
enum class Shape { kNormal, kTied, kAscending };
std::vector<double> draw(Shape shape, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    switch (shape) {
      case Shape::kNormal:
        v[i] = normal(rng);
        break;
      case Shape::kTied:
        v[i] = static_cast<double>(rng() % 5);
        break;
      case Shape::kAscending:
        v[i] = static_cast<double>(i) + 0.5 * static_cast<double>(seed);
        break;
    }
  }
  return v;
}

struct Part {
  Shape shape;
  std::size_t count;
  // What is done to the part after its values: nothing, a query (which
  // flushes a fixed stream and sorts a growing one's pending values), or
  // ShrinkToFit after a query (packed entries).
  enum { kAsFilled, kQueried, kPacked } after;
};

struct Case {
  std::string name;
  std::vector<Part> parts;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c{
      {"normal",
       {{Shape::kNormal, 20000, Part::kQueried}, {Shape::kNormal, 15000, Part::kQueried}}},
      {"pending",
       {{Shape::kNormal, 20333, Part::kAsFilled}, {Shape::kNormal, 7777, Part::kAsFilled}}},
      {"tied", {{Shape::kTied, 9000, Part::kQueried}, {Shape::kTied, 4000, Part::kAsFilled}}},
      {"tiny", {{Shape::kNormal, 3, Part::kAsFilled}, {Shape::kNormal, 600, Part::kQueried}}},
      {"oneUnflushed",
       {{Shape::kNormal, 499, Part::kAsFilled}, {Shape::kNormal, 5000, Part::kQueried}}},
      {"disjoint",
       {{Shape::kAscending, 6000, Part::kQueried}, {Shape::kAscending, 6000, Part::kQueried}}},
      {"packed", {{Shape::kNormal, 12000, Part::kPacked}, {Shape::kTied, 3000, Part::kPacked}}},
      {"three",
       {{Shape::kNormal, 8000, Part::kQueried},
        {Shape::kTied, 3000, Part::kAsFilled},
        {Shape::kNormal, 5000, Part::kPacked}}},
  };
  return c;
}

Stream build(const Kind& kind, const StreamOptions& options, const Part& part, std::uint64_t seed) {
  Stream s = kind.make(options);
  for (double v : draw(part.shape, part.count, seed)) s.Insert(v);
  if (part.after != Part::kAsFilled) s.QueryWithRanks(0.5);
  if (part.after == Part::kPacked) s.ShrinkToFit();
  return s;
}

// The state Combine's rule gives for the case's parts, by `path`; the parts
// are built afresh each time, so that neither run sees the other's flushes.
internal::StreamState combined(const Kind& kind, const StreamOptions& options, const Case& c,
                               SweepPath path) {
  std::vector<Stream> parts;
  std::uint64_t seed = 1;
  for (const Part& p : c.parts) parts.push_back(build(kind, options, p, seed++));
  std::vector<Stream*> pointers;
  for (Stream& p : parts) pointers.push_back(&p);
  const Stream out =
      internal::CombineStreams(parts[0].Bound(), options, pointers, /*compress=*/true, path);
  return internal::exportState(out);
}

TEST(CombinePathTest, FastFoldGivesTheGeneralEntries) {
  for (const Kind& kind : kinds()) {
    for (const Batch batch : {Batch::kFixed, Batch::kGrowing}) {
      const StreamOptions options{batch};
      for (const Case& c : cases()) {
        SCOPED_TRACE(kind.name + (batch == Batch::kFixed ? " fixed " : " growing ") + c.name);
        const internal::StreamState fast =
            combined(kind, options, c, SweepPath::kFastWhereItApplies);
        const internal::StreamState general = combined(kind, options, c, SweepPath::kGeneral);
        ASSERT_EQ(fast.entries.size(), general.entries.size());
        for (std::size_t i = 0; i < fast.entries.size(); ++i) {
          ASSERT_EQ(fast.entries[i], general.entries[i]) << "entry " << i;
        }
        EXPECT_EQ(fast, general);
      }
    }
  }
}

// Merged samples: whole ones take the fast fold, fractional widths or deltas
// the general one; both paths agree either way.
TEST(CombinePathTest, SampleMergesGiveTheGeneralEntries) {
  const Kind& high = kinds()[1];
  Stream s = build(high, {}, {Shape::kNormal, 30000, Part::kQueried}, 3);
  const Samples own = s.Samples();
  struct SampleCase {
    std::string name;
    double width;
    double delta;
  };
  for (const SampleCase& sc :
       {SampleCase{"whole", 3, 2}, SampleCase{"fractionalDelta", 3, 0.5},
        SampleCase{"fractionalWidth", 2.5, 1}, SampleCase{"zeroWidth", 0, 0}}) {
    SCOPED_TRACE(sc.name);
    Samples incoming;
    for (double v : draw(Shape::kNormal, 4000, 9)) incoming.push_back({v, sc.width, sc.delta});
    std::sort(incoming.begin(), incoming.end(),
              [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
    const double total = internal::viewState(s).total;
    const internal::StreamState fast = internal::CombineEntries(
        s.Bound(), own, total, true, incoming, SweepPath::kFastWhereItApplies);
    const internal::StreamState general =
        internal::CombineEntries(s.Bound(), own, total, true, incoming, SweepPath::kGeneral);
    EXPECT_EQ(fast, general);
  }
}

// A growing stream merged into another is read as it stands: neither
// stream is flushed by it, and `other` is left as it was.
TEST(CombinePathTest, GrowingMergeLeavesOtherAsItWas) {
  const StreamOptions growing{Batch::kGrowing};
  Stream a = build(kinds()[1], growing, {Shape::kNormal, 20333, Part::kAsFilled}, 1);
  const Stream b = build(kinds()[1], growing, {Shape::kNormal, 7777, Part::kAsFilled}, 2);
  ASSERT_NE(b.Pending(), 0u);
  const internal::StreamState before = internal::exportState(b);
  ASSERT_TRUE(a.Merge(b));
  EXPECT_EQ(internal::exportState(b), before);
  EXPECT_EQ(a.Count(), 20333 + 7777);
  EXPECT_EQ(a.Pending(), 0u);
}

}  // namespace
}  // namespace quantile
