// WindowedStream against an exact model over a scripted clock: values enter
// and leave the window at slice boundaries, idle gaps of many windows, a
// clock that goes back; the accuracy checks' workloads inside one window.

#include "quantile/windowed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quantile/internal/combine.h"
#include "quantile/internal/window_ranks.h"
#include "quantile/serialize.h"
#include "quantile/stream_test.h"
#include "unittests/window_model.h"

namespace quantile {
namespace {

using std::chrono::seconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kSweep[] = {-1, 0, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 1, 2, kNaN};

// The bits of a double: answers must agree bit for bit.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

void expectSame(WindowedStream& w, const WindowModel& m, TimePoint now, const char* where) {
  SCOPED_TRACE(where);
  const std::vector<double> live = m.Live(now);
  ASSERT_EQ(w.Count(now), static_cast<std::int64_t>(live.size()));
  for (double q : kSweep) ASSERT_EQ(w.Query(q, now), m.Query(q, now)) << "q=" << q;
}

// A scripted day: inserts at irregular times, checks at and around every
// slice boundary, idle gaps shorter than a slice, than the window, and of
// many windows. Fewer than 500 values live at once, so answers are exact.
TEST(WindowedStreamTest, MatchesTheExactModel) {
  for (std::int64_t buckets : {1, 2, 5}) {
    SCOPED_TRACE(testing::Message() << "buckets=" << buckets);
    ScriptedClock clock;
    const Duration window = seconds(60);
    WindowedStream w(NewLowBiased(0.01), window, static_cast<std::size_t>(buckets), clock.get());
    const Duration slice = window / buckets;
    WindowModel model(clock.now, slice, buckets);
    std::mt19937_64 rng(buckets);
    std::uniform_int_distribution<int> step(0, 4000);  // milliseconds
    std::uniform_int_distribution<int> value(-50, 50);
    for (int i = 0; i < 3000; ++i) {
      if (i % 700 == 699) clock.now += window * 9 + slice / 3;  // idle for many windows
      if (i % 250 == 249) clock.now += window - slice / 2;      // idle for most of a window
      clock.now += std::chrono::milliseconds(step(rng));
      const double v = i % 97 == 0 ? kNaN : value(rng);
      if (i % 2 == 0) {
        w.Insert(v, clock.now);
      } else {
        w.Insert(v);  // through the clock
      }
      model.Insert(v, clock.now);
      if (i % 10 == 0) expectSame(w, model, clock.now, "after insert");
      // The clock moves to just before, then to, the end of the current
      // slice, with no insert.
      if (i % 50 == 0) {
        const TimePoint end = clock.now - (clock.now - TimePoint(seconds(1000))) % slice + slice;
        clock.now = end - Duration(1);
        expectSame(w, model, clock.now, "tick before slice end");
        clock.now = end;
        expectSame(w, model, clock.now, "at slice end");
      }
    }
  }
}

TEST(WindowedStreamTest, ValuesLeaveAtTheStatedAges) {
  // Window 60 s in 3 slices of 20 s, starting at 1000 s. A value inserted at
  // 1005 s (slice 0) counts until the slice three slices later begins, at
  // 1060 s: age 55 s, between window * (1 - 1 / 3) = 40 s and 60 s.
  ScriptedClock clock;
  WindowedStream w(NewTargeted(Targets), seconds(60), 3, clock.get());
  const TimePoint t0 = clock.now;
  w.Insert(7, t0 + seconds(5));
  EXPECT_EQ(w.Count(t0 + seconds(5)), 1);
  w.Insert(9, t0 + seconds(19));
  struct Row {
    std::int64_t at;  // seconds after t0
    std::int64_t count;
  };
  for (const Row& r : {Row{19, 2}, Row{20, 2}, Row{59, 2}, Row{60, 0}, Row{61, 0}}) {
    EXPECT_EQ(w.Count(t0 + seconds(r.at)), r.count) << r.at;
  }
  EXPECT_EQ(w.Window(), seconds(60));
  EXPECT_EQ(w.Buckets(), 3u);
}

TEST(WindowedStreamTest, OddInputAndShapes) {
  ScriptedClock clock;
  // 0 buckets is 1; a window shorter than the buckets is one tick a slice.
  WindowedStream one(NewLowBiased(0.01), seconds(10), 0, clock.get());
  EXPECT_EQ(one.Buckets(), 1u);
  WindowedStream tiny(NewLowBiased(0.01), Duration(2), 5, clock.get());
  EXPECT_EQ(tiny.Window(), Duration(5));
  // A window too long for the clock's range is cut to a quarter of it, so
  // that a slice's end never overflows.
  WindowedStream huge(NewLowBiased(0.01), Duration::max(), 3, clock.get());
  EXPECT_LE(huge.Window(), Duration::max() / 4);
  huge.Insert(1);
  EXPECT_EQ(huge.Query(0.5), 1);
#ifdef NDEBUG
  // Release builds take a window of 0 or less as the shortest (debug builds
  // stop at the assertion).
  WindowedStream negative(NewLowBiased(0.01), -seconds(5), 5, clock.get());
  EXPECT_EQ(negative.Window(), Duration(5));
#endif
  for (double q : kSweep) EXPECT_EQ(one.Query(q), 0) << q;
  one.Insert(kNaN);
  EXPECT_EQ(one.Count(), 0);
  one.Insert(3);
  one.Insert(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(one.Query(-1), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(one.Query(2), 3);
  // A clock that goes back is taken as the current slice.
  clock.now -= seconds(100);
  one.Insert(4);
  EXPECT_EQ(one.Count(), 3);
  one.Reset();
  EXPECT_EQ(one.Count(), 0);
  EXPECT_EQ(one.Bound(), NewLowBiased(0.01).Bound());
}

TEST(WindowedStreamTest, SerializesAsTheCombinedBuckets) {
  ScriptedClock clock;
  WindowedStream w(NewLowBiased(0.01), seconds(30), 3, clock.get());
  for (int i = 0; i < 3000; ++i) {
    w.Insert(i % 1000);
    if (i % 1000 == 999) clock.now += seconds(10);
  }
  clock.now -= seconds(1);  // all three slices live
  Stream snapshot = w.Snapshot();
  std::string why;
  std::optional<Stream> back = Deserialize(w.Serialize(), &why);
  ASSERT_TRUE(back.has_value()) << why;
  EXPECT_EQ(back->Count(), 3000);
  EXPECT_EQ(back->Samples(), snapshot.Samples());
}

TEST(WindowedStreamTest, TakesThePrototypesContentsAsTheFirstSlices) {
  ScriptedClock clock;
  Stream proto = NewHighBiased(0.01);
  for (double v : {1.0, 2.0, 3.0}) proto.Insert(v);
  WindowedStream w(proto, seconds(10), 2, clock.get());
  EXPECT_EQ(w.Count(), 3);
  clock.now += seconds(9);
  EXPECT_EQ(w.Query(1), 3);
  clock.now += seconds(1);
  EXPECT_EQ(w.Count(), 0);
}

// The accuracy checks' workloads: all in one slice, the answers are a
// single stream's and pass its verifier exactly; spread over the buckets of
// one window, the snapshot (the combined stream) passes the verifier and the
// window's own answers fall inside the verifier's ranges.
TEST(WindowedStreamTest, AccuracyWorkloads) {
  // Each verifier's quantiles with the lowest and highest rank it accepts
  // (quantile/stream_test.cc) for n values.
  using Ranges = std::vector<std::tuple<double, double, double>>;
  struct Case {
    const char* name;
    Stream (*make)();
    void (*verify)(harness::CheckContext&, std::vector<double>&, Stream&);
    Ranges (*ranges)(double n);
  };
  const Case cases[] = {
      {"targeted", [] { return NewTargeted(Targets); }, verifyPercsWithAbsoluteEpsilon,
       [](double n) {
         Ranges out;
         for (const auto& [q, e] : Targets) {
           out.emplace_back(q, std::trunc((q - e) * n), std::ceil((q + e) * n));
         }
         return out;
       }},
      {"low-biased", [] { return NewLowBiased(0.01); }, verifyLowPercsWithRelativeEpsilon,
       [](double n) {
         Ranges out;
         for (double q : LowQuantiles) {
           out.emplace_back(q, std::trunc(0.99 * q * n), std::ceil(1.01 * q * n));
         }
         return out;
       }},
      {"high-biased", [] { return NewHighBiased(0.01); }, verifyHighPercsWithRelativeEpsilon,
       [](double n) {
         Ranges out;
         for (double q : HighQuantiles) {
           out.emplace_back(q, std::trunc((1 - (1 - q) * 1.01) * n),
                            std::ceil((1 - (1 - q) * 0.99) * n));
         }
         return out;
       }},
  };
  for (const Case& k : cases) {
    for (bool spread : {false, true}) {
      SCOPED_TRACE(testing::Message() << k.name << (spread ? " spread" : " one slice"));
      seedNormal(42);
      Stream source = k.make();
      std::vector<double> values = populateStream(source);
      ScriptedClock clock;
      WindowedStream w(k.make(), seconds(100), 4, clock.get());
      for (std::size_t i = 0; i < values.size(); ++i) {
        // Spread: 99 s over the window, so the last insert is in the 4th slice.
        const TimePoint t = clock.now + (spread ? seconds(99) * static_cast<std::int64_t>(i) /
                                                      static_cast<std::int64_t>(values.size())
                                                : Duration(0));
        w.Insert(values[i], t);
      }
      clock.now += seconds(99);
      ASSERT_EQ(w.Count(), static_cast<std::int64_t>(values.size()));
      Stream snapshot = w.Snapshot();
      if (!spread) {
        for (double q : kSweep) EXPECT_EQ(w.Query(q), source.Query(q)) << q;
      }
      // The window's own answers (from the combined ranks when spread)
      // within the verifier's ranges: the snapshot's answers replaced by them.
      std::sort(values.begin(), values.end());
      const double n = static_cast<double>(values.size());
      for (const auto& [q, lowerRank, upperRank] : k.ranges(n)) {
        const double got = w.Query(q);
        const auto at = [&](double rank) {
          const double r = std::clamp(rank, 1.0, n);
          return values[static_cast<std::size_t>(r) - 1];
        };
        EXPECT_GE(got, at(lowerRank)) << "q=" << q;
        EXPECT_LE(got, at(upperRank)) << "q=" << q;
      }
      harness::CheckContext ctx;
      k.verify(ctx, values, snapshot);
      for (const auto& m : ctx.Messages()) ADD_FAILURE() << m.text;
    }
  }
}

// Many values per slice (compressed buckets) against the exact window: the
// answer's rank among the live values is within twice the bound.
TEST(WindowedStreamTest, CompressedBucketsStayWithinTheBound) {
  ScriptedClock clock;
  constexpr double kEpsilon = 0.01;
  WindowedStream w(NewLowBiased(kEpsilon), seconds(50), 5, clock.get());
  WindowModel model(clock.now, seconds(10), 5);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  for (int slice = 0; slice < 12; ++slice) {
    for (int i = 0; i < 5000; ++i) {
      const double v = normal(rng) + slice;  // the distribution drifts
      w.Insert(v, clock.now);
      model.Insert(v, clock.now);
    }
    clock.now += seconds(10);
    const std::vector<double> live = model.Live(clock.now);
    ASSERT_EQ(w.Count(clock.now), static_cast<std::int64_t>(live.size()));
    for (double q : {0.01, 0.1, 0.5, 0.9, 0.99}) {
      const double got = w.Query(q, clock.now);
      const auto rank =
          static_cast<double>(std::lower_bound(live.begin(), live.end(), got) - live.begin()) + 1;
      const double n = static_cast<double>(live.size());
      EXPECT_LE(std::abs(rank - q * n), 2 * kEpsilon * q * n + 1)
          << "slice " << slice << " q=" << q;
    }
  }
}

// The default clock is the steady clock's scale, at most a tick behind it:
// each reading lies between a steady reading taken a tick (generously, 50
// ms) before it and one taken after it. Mixing both in one stream is sound.
TEST(WindowedStreamTest, DefaultClockFollowsTheSteadyClock) {
  for (int i = 0; i < 100; ++i) {
    const TimePoint before = std::chrono::steady_clock::now();
    const TimePoint coarse = WindowedStream::CoarseNow();
    const TimePoint after = std::chrono::steady_clock::now();
    ASSERT_LE(coarse, after);
    ASSERT_GE(coarse, before - std::chrono::milliseconds(50));
  }
  WindowedStream w(NewLowBiased(0.01), std::chrono::hours(1), 4);
  w.Insert(2);
  w.Insert(1, std::chrono::steady_clock::now());
  w.Insert(3);
  EXPECT_EQ(w.Count(), 3);
  EXPECT_EQ(w.Query(0), 1);
  EXPECT_EQ(w.Query(1), 3);
}

// The search over two lists answers as the combined list does, bit for
// bit, for every q: at the sweep's points, at each rank the lows take (and
// the doubles either side), over lists of every shape.
TEST(WindowRanksTest, TwoListSearchAnswersAsTheCombinedList) {
  using internal::RankList;
  using internal::RankView;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Shape {
    const char* name;
    int maxSize;       // of each list
    int values;        // distinct values drawn from (fewer: more ties)
    double maxWidth;   // widths drawn from [0, maxWidth]
    bool wholeWidths;  // whole widths (drawn as integers), else any double
    double maxDelta;
    bool units;       // b as sorted values, each {v, 1, 0}
    bool infinities;  // the ends of the values at -inf and +inf
  };
  const Shape shapes[] = {
      {"summaries", 300, 100000, 40, true, 30, false, false},
      {"many ties", 60, 5, 3, true, 4, false, false},
      {"zero widths", 40, 20, 1, true, 2, false, false},
      {"fractional widths", 80, 50, 7.5, false, 3.25, false, false},
      {"pending values", 300, 1000, 40, true, 30, true, false},
      {"pending, ties", 40, 4, 5, true, 3, true, false},
      {"infinities", 30, 10, 5, true, 2, false, true},
      {"huge widths", 20, 10, 1e308, false, 1e300, false, false},
      {"one list empty", 0, 10, 5, true, 2, false, false},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
      const auto draw = [&](int maxSize) {
        std::vector<Sample> out(std::uniform_int_distribution<int>(0, maxSize)(rng));
        for (Sample& e : out) {
          e.Value = std::uniform_int_distribution<int>(0, shape.values - 1)(rng);
          if (shape.infinities && e.Value == 0) e.Value = -kInf;
          if (shape.infinities && e.Value == shape.values - 1) e.Value = kInf;
          if (shape.wholeWidths) {
            e.Width = std::uniform_int_distribution<int>(0, static_cast<int>(shape.maxWidth))(rng);
            e.Delta = std::uniform_int_distribution<int>(0, static_cast<int>(shape.maxDelta))(rng);
          } else {
            e.Width = std::uniform_real_distribution<double>(0, shape.maxWidth)(rng);
            e.Delta = std::uniform_real_distribution<double>(0, shape.maxDelta)(rng);
          }
        }
        std::sort(out.begin(), out.end(),
                  [](const Sample& x, const Sample& y) { return x.Value < y.Value; });
        return out;
      };
      // a is never empty; b is empty when its shape allows no entries.
      const std::vector<Sample> aEntries = draw(std::max(shape.maxSize, 1));
      if (aEntries.empty()) continue;
      const std::vector<Sample> bEntries = draw(shape.maxSize);
      std::vector<double> bValues;
      for (const Sample& e : bEntries) bValues.push_back(e.Value);
      // b as a list (summed left to right) and as a view of the entries in
      // place (summed in blocks when the widths are whole).
      RankList a, b, combined;
      RankView view;
      a.assign(aEntries);
      if (shape.units) {
        b.assignUnits(bValues);
        view.assignUnits(bValues);
      } else {
        b.assign(bEntries);
        view.assign(bEntries, shape.wholeWidths);
      }
      ASSERT_EQ(view.size(), b.size());
      ASSERT_EQ(bits(view.total()), bits(b.total()));
      for (std::size_t j = 0; j < b.size(); ++j) {
        ASSERT_EQ(bits(view.low(j)), bits(b.low(j))) << j;
        ASSERT_EQ(bits(view.high(j)), bits(b.high(j))) << j;
      }
      RankList fromView;
      fromView.combine(a, view);
      combined.combine(a, b);
      std::vector<double> qs(std::begin(kSweep), std::end(kSweep));
      const double total = a.total() + b.total();
      for (std::size_t k = 0; k < combined.size(); ++k) {
        const double q = combined.low(k) / total;
        qs.insert(qs.end(), {q, std::nextafter(q, -kInf), std::nextafter(q, kInf)});
      }
      for (double q : qs) {
        const double want = combined.query(q);
        ASSERT_EQ(bits(internal::queryCombined(a, view, q)), bits(want))
            << "round " << round << " q=" << q;
        ASSERT_EQ(bits(fromView.query(q)), bits(want)) << "round " << round << " q=" << q;
      }
    }
  }
}

// The window's rank lists combine by the library's one combination: for two
// flushed streams, the combined list's values, lowest ranks and highest
// ranks are those of the uncompressed combination's entries (running widths
// and widened deltas), bit for bit.
TEST(WindowRanksTest, CombinedListIsTheCombination) {
  for (const auto& [name, make] :
       {std::pair<const char*, Stream (*)()>{"targeted", [] { return NewTargeted(Targets); }},
        {"low-biased", [] { return NewLowBiased(0.01); }},
        {"high-biased", [] { return NewHighBiased(0.001); }}}) {
    SCOPED_TRACE(name);
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    for (int round = 0; round < 20; ++round) {
      Stream a = make(), b = make();
      const int na = std::uniform_int_distribution<int>(500, 20000)(rng);
      const int nb = std::uniform_int_distribution<int>(500, 20000)(rng);
      // Rounded values give ties within and across the two streams.
      for (int i = 0; i < na; ++i) a.Insert(std::round(normal(rng) * 300));
      for (int i = 0; i < nb; ++i) b.Insert(std::round(normal(rng) * 200 + round));
      internal::RankList la, lb, combined;
      la.assign(a.Samples());
      lb.assign(b.Samples());
      combined.combine(la, lb);
      Stream* const both[] = {&a, &b};
      const Samples entries =
          internal::CombineStreams(a.Bound(), a.Options(), both, false).Samples();
      ASSERT_EQ(combined.size(), entries.size());
      double low = 0;
      for (std::size_t k = 0; k < entries.size(); ++k) {
        low += entries[k].Width;
        ASSERT_EQ(bits(combined.value(k)), bits(entries[k].Value)) << "round " << round << " " << k;
        ASSERT_EQ(bits(combined.low(k)), bits(low)) << "round " << round << " " << k;
        ASSERT_EQ(bits(combined.high(k)), bits(low + entries[k].Delta))
            << "round " << round << " " << k;
      }
    }
  }
}

// The window's answers over random scripts, against the straightforward
// combination of its two buckets, replayed on plain streams: the bucket
// before as it is, the current one flushed where the window's queries flush
// it, their lists (pending values sorted) combined whole and queried.
TEST(WindowedStreamTest, AnswersAsTheCombinedBuckets) {
  const auto sortedSamples = [](Stream& s) {
    Samples out = s.Samples();
    std::stable_sort(out.begin(), out.end(),
                     [](const Sample& x, const Sample& y) { return x.Value < y.Value; });
    return out;
  };
  for (const auto& [name, make] :
       {std::pair<const char*, Stream (*)()>{"targeted", [] { return NewTargeted(Targets); }},
        {"low-biased", [] { return NewLowBiased(0.01); }},
        {"high-biased", [] { return NewHighBiased(0.001); }}}) {
    SCOPED_TRACE(name);
    ScriptedClock clock;
    WindowedStream w(make(), seconds(20), 2, clock.get());
    Stream before = make(), current = make();
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit;
    for (int slice = 0; slice < 30; ++slice) {
      const int inserts = std::uniform_int_distribution<int>(0, 4000)(rng);
      for (int i = 0; i < inserts; ++i) {
        const double v = std::round(normal(rng) * 100) + slice * 10;
        w.Insert(v, clock.now);
        current.Insert(v);
        if (unit(rng) < 0.01) {
          const double q =
              unit(rng) < 0.1 ? kSweep[std::uniform_int_distribution<int>(0, 11)(rng)] : unit(rng);
          const double got = w.Query(q, clock.now);
          double want;
          if (before.Count() == 0) {
            want = current.Query(q);
          } else if (current.Count() == 0) {
            want = before.Query(q);
          } else if (before.Count() + current.Count() < 500) {
            Stream* const both[] = {&before, &current};
            want = internal::CombineStreams(before.Bound(), before.Options(), both, false).Query(q);
          } else {
            internal::RankList a, b, combined;
            a.assign(sortedSamples(before));
            b.assign(sortedSamples(current));
            combined.combine(a, b);
            want = combined.query(q);
          }
          ASSERT_EQ(bits(got), bits(want)) << "slice " << slice << " insert " << i << " q=" << q;
        }
      }
      // One slice on, or (now and then) two: both buckets emptied.
      const bool skip = unit(rng) < 0.1;
      clock.now += seconds(skip ? 20 : 10);
      before = skip ? make() : current;
      current = make();
    }
  }
}

// A copy taken between the first query after inserts and the second (the
// one that combines the lists), queried after the original is gone,
// answers as a copy taken before the first: its lists are its own.
TEST(WindowedStreamTest, CopiesAnswerAsTheOriginal) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "current bucket pending" : "current bucket flushed");
    ScriptedClock clock;
    auto w = std::make_optional<WindowedStream>(NewLowBiased(0.01), seconds(20), 2, clock.get());
    for (int i = 0; i < 3000; ++i) w->Insert(i % 997);
    clock.now += seconds(10);
    for (int i = 0; i < (pending ? 300 : 3000); ++i) w->Insert(i % 101);
    WindowedStream reference = *w;
    const double first = w->Query(0.3);
    WindowedStream copy = *w;
    w.reset();
    EXPECT_EQ(first, reference.Query(0.3));
    for (double q : kSweep) EXPECT_EQ(copy.Query(q), reference.Query(q)) << q;
  }
}

}  // namespace
}  // namespace quantile
