// QueryWithRanks against exact copies of everything each stream stands for:
// random scripts of every operation over plain, windowed and concurrent
// streams, where every answer's interval must hold a true rank of its value;
// the rank the answer aims at, on exact and on compressed streams; a window
// asked alone after slices expired; and an insert that found its stripe busy.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quantile/combine.h"
#include "quantile/concurrent.h"
#include "quantile/concurrent_windowed.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"
#include "quantile/windowed.h"
#include "unittests/window_model.h"

namespace quantile {

// Failures print answers as {value, [MinRank, MaxRank]}.
void PrintTo(const Estimate& e, std::ostream* os) {
  *os << "{" << e.Value << ", [" << e.MinRank << ", " << e.MaxRank << "]}";
}

namespace {

using std::chrono::seconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The quantiles every check asks, before a few random ones.
const std::vector<double> kGrid = {0,    0.001, 0.01, 0.05, 0.1,  0.15,  0.2,  0.25, 0.3,
                                   0.35, 0.4,   0.45, 0.5,  0.55, 0.6,   0.65, 0.7,  0.75,
                                   0.8,  0.85,  0.9,  0.95, 0.99, 0.999, 1};

// The ranks (from 1) at which v stands in `sorted`: [first, last], empty
// (first > last) when v is absent.
std::pair<std::int64_t, std::int64_t> ranksOf(const std::vector<double>& sorted, double v) {
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin() + 1;
  const auto last = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  return {first, last};
}

// Why the answer `e` to q is false for the multiset `sorted`, or "" when it
// is true: its value must stand at one of the ranks [MinRank, MaxRank], which
// lie within [1, n]; a stream that holds nothing answers NaN with ranks 0.
std::string falseness(const Estimate& e, double q, const std::vector<double>& sorted) {
  std::ostringstream why;
  why << "n " << sorted.size() << ", q " << q << " answered " << e.Value << " with ranks ["
      << e.MinRank << ", " << e.MaxRank << "]";
  if (sorted.empty()) {
    if (std::isnan(e.Value) && e.MinRank == 0 && e.MaxRank == 0) return "";
    return why.str() + ", but the stream holds nothing";
  }
  const auto n = static_cast<std::int64_t>(sorted.size());
  if (!(1 <= e.MinRank && e.MinRank <= e.MaxRank && e.MaxRank <= n)) {
    return why.str() + ", not an interval of [1, " + std::to_string(n) + "]";
  }
  const auto [first, last] = ranksOf(sorted, e.Value);
  if (first > last) return why.str() + ", a value it does not hold";
  if (first <= e.MaxRank && e.MinRank <= last) return "";
  return why.str() + ", but it stands at [" + std::to_string(first) + ", " + std::to_string(last) +
         "]";
}

// Asks `query` the grid and three random quantiles; the first false answer,
// or "".
std::string firstFalse(const std::function<Estimate(double)>& query,
                       const std::vector<double>& sorted, std::mt19937_64& rng) {
  std::vector<double> qs = kGrid;
  std::uniform_real_distribution<double> unit;
  for (int i = 0; i < 3; ++i) qs.push_back(unit(rng));
  for (double q : qs) {
    std::string why = falseness(query(q), q, sorted);
    if (!why.empty()) return why;
  }
  return "";
}

// The exact multiset a stream stands for, kept sorted.
class Exact {
 public:
  void add(std::vector<double> values) {
    std::erase_if(values, [](double v) { return std::isnan(v); });
    std::sort(values.begin(), values.end());
    const std::size_t middle = sorted_.size();
    sorted_.insert(sorted_.end(), values.begin(), values.end());
    std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(middle),
                       sorted_.end());
  }
  void add(const Exact& other) { add(other.sorted_); }
  void clear() { sorted_.clear(); }
  const std::vector<double>& sorted() const { return sorted_; }
  std::size_t size() const { return sorted_.size(); }

 private:
  std::vector<double> sorted_;
};

// The kinds of stream every script builds.
using Make = Stream (*)();
const Make kKinds[] = {
    [] { return NewLowBiased(0.1); },
    [] { return NewLowBiased(0.01); },
    [] { return NewHighBiased(0.1); },
    [] { return NewHighBiased(0.01); },
    [] {
      return NewTargeted({{0.5, 0.05}});
    },
    [] {
      return NewTargeted({{0.01, 0.001}, {0.5, 0.005}, {0.99, 0.0001}});
    },
    // Growing batches past 500 values, whose answers come from the summary
    // and the pending values together.
    [] { return NewLowBiased(0.001, {quantile::Batch::kGrowing}); },
    [] { return NewHighBiased(0.001, {quantile::Batch::kGrowing}); },
    [] {
      return NewTargeted({{0.01, 0.0005}, {0.5, 0.0005}, {0.99, 0.0001}},
                         {quantile::Batch::kGrowing});
    },
};

// Where the scripts' values come from: continuous, tied, ordered both ways,
// and alternating between the ends of a widening range.
enum class Source { kNormal, kTies, kAscending, kDescending, kZigZag };
constexpr const char* kSourceNames[] = {"normal", "ties", "ascending", "descending", "zigzag"};

// One batch of values: its source and the values.
struct Batch {
  Source source;
  std::vector<double> values;
  std::string describe() const {
    return std::string(kSourceNames[static_cast<int>(source)]) + " " +
           std::to_string(values.size());
  }
};

// A batch of a random source and size (empty, under a buffer, a few
// buffers, many), starting at a random offset so that batches overlap in
// some places and not in others. With `nans`, a few NaNs among the values.
Batch draw(std::mt19937_64& rng, bool nans = false) {
  static constexpr double kTies[] = {-3, -1, 0, 0.5, 2, 7};
  std::normal_distribution<double> normal;
  const auto source = static_cast<Source>(rng() % 5);
  std::size_t count = 0;
  switch (rng() % 4) {
    case 0:
      count = rng() % 20;
      break;
    case 1:
      count = rng() % 500;
      break;
    case 2:
      count = 500 + rng() % 2500;
      break;
    default:
      count = 3000 + rng() % 4000;
      break;
  }
  const double start = std::round(normal(rng) * 1000);
  Batch b{source, std::vector<double>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    const auto x = static_cast<double>(i);
    double& v = b.values[i];
    switch (source) {
      case Source::kNormal:
        v = normal(rng) * 1000;
        break;
      case Source::kTies:
        v = kTies[rng() % std::size(kTies)];
        break;
      case Source::kAscending:
        v = start + x;
        break;
      case Source::kDescending:
        v = start - x;
        break;
      case Source::kZigZag:
        v = start + (i % 2 == 0 ? x : -x);
        break;
    }
    if (nans && rng() % 100 == 0) v = kNaN;
  }
  return b;
}

// A plain stream with the exact multiset it stands for.
struct Tracked {
  Stream stream;
  Exact exact;

  void insert(const Batch& b) {
    for (double v : b.values) stream.Insert(v);
    exact.add(b.values);
  }
};

// A stream of the kind `make` builds, fed one random batch, which `log`
// describes.
Tracked filled(Make make, std::mt19937_64& rng, std::string& log) {
  Tracked t{make(), {}};
  const Batch b = draw(rng);
  t.insert(b);
  log += b.describe();
  return t;
}

// A false interval some script met: the stream's size then, and how to
// reproduce it.
struct Failure {
  std::size_t n;
  std::string text;
};

// The failures of many scripts, reported together: how many scripts failed,
// and the smallest of their failures in full.
class Failures {
 public:
  void script() { ++scripts_; }
  void add(std::size_t n, std::string text) { failures_.push_back({n, std::move(text)}); }
  void report(const std::string& what) {
    if (failures_.empty()) return;
    std::stable_sort(failures_.begin(), failures_.end(),
                     [](const Failure& a, const Failure& b) { return a.n < b.n; });
    std::string smallest;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, failures_.size()); ++i) {
      smallest += "\n  " + failures_[i].text;
    }
    ADD_FAILURE() << what << ": " << failures_.size() << " of " << scripts_
                  << " scripts met a false interval; the smallest:" << smallest;
  }

 private:
  std::size_t scripts_ = 0;
  std::vector<Failure> failures_;
};

// Operations a plain stream's script draws from; the merges of sample lists
// (the last two) only by the scripts that ask for them.
enum class Op {
  kInsert,
  kInsertMany,
  kMergeStream,
  kMergeSelf,
  kCombine,
  kRoundTrip,
  kMergeUnits,
  kMergeSamples,
};

// Which merges of sample lists a script draws besides the other operations:
// none, unit samples {v, 1, 0}, or those and another stream's Samples().
enum class SampleMerges { kNone, kUnits, kUnitsAndStreams };

// Beyond this many values, scripts stop growing their streams (a round trip
// replaces the step), which keeps the whole test within seconds.
constexpr std::size_t kMaxValues = 60000;

// A script of `steps` random operations on a plain stream of the kind
// `make` builds, every answer checked after each. A script depends on its
// seed, kind and `merges` alone, so the seed and bound its log names replay
// it in the same test. Records the first false interval in `failures`.
void runPlainScript(std::uint64_t seed, std::size_t kind, SampleMerges merges, int steps,
                    Failures& failures) {
  const std::uint64_t ops = merges == SampleMerges::kNone    ? 6
                            : merges == SampleMerges::kUnits ? 7
                                                             : 8;
  const Make make = kKinds[kind];
  std::mt19937_64 rng(seed * 1000 + kind);
  Tracked t{make(), {}};
  std::string log = "seed " + std::to_string(seed) + ", " + ToString(t.stream.Bound()) + ":";
  failures.script();
  for (int step = 0; step < steps; ++step) {
    auto op = static_cast<Op>(rng() % ops);
    if (t.exact.size() > kMaxValues) op = Op::kRoundTrip;
    log += " " + std::to_string(step) + ".";
    switch (op) {
      case Op::kInsert: {
        const Batch b = draw(rng);
        t.insert(b);
        log += "insert(" + b.describe() + ")";
        break;
      }
      case Op::kInsertMany: {
        const Batch b = draw(rng, /*nans=*/true);
        t.stream.InsertMany(b.values);
        t.exact.add(b.values);
        log += "insert_many(" + b.describe() + ")";
        break;
      }
      case Op::kMergeStream: {
        log += "merge(";
        const Tracked other = filled(make, rng, log);
        log += ")";
        if (!t.stream.Merge(other.stream)) {
          failures.add(t.exact.size(), log + ": Merge refused a stream of its bound");
          return;
        }
        t.exact.add(other.exact);
        break;
      }
      case Op::kMergeSelf: {
        log += "merge_self";
        if (!t.stream.Merge(t.stream)) {
          failures.add(t.exact.size(), log + ": Merge refused itself");
          return;
        }
        t.exact.add(Exact(t.exact));
        break;
      }
      case Op::kCombine: {
        // Now and then with a size limit that folds past the bound: the
        // intervals must widen with it.
        const double limits[] = {0, 0, 1, 1.5};
        const double limit = limits[rng() % 4];
        log += "combine(limit " + (std::ostringstream() << limit).str();
        std::vector<Tracked> parts;
        const std::size_t count = 1 + rng() % 4;
        for (std::size_t i = 0; i < count; ++i) {
          log += ", ";
          parts.push_back(filled(make, rng, log));
        }
        log += ")";
        std::vector<Stream*> pointers{&t.stream};
        for (Tracked& p : parts) {
          pointers.push_back(&p.stream);
          t.exact.add(p.exact);
        }
        std::optional<Stream> all = Combine(pointers, CombineOptions{limit});
        if (!all) {
          failures.add(t.exact.size(), log + ": Combine refused streams of one bound");
          return;
        }
        t.stream = std::move(*all);
        break;
      }
      case Op::kRoundTrip: {
        log += "round_trip";
        std::string why;
        std::optional<Stream> back = Deserialize(Serialize(t.stream), &why);
        if (!back) {
          failures.add(t.exact.size(), log + ": Deserialize refused its own bytes: " + why);
          return;
        }
        t.stream = std::move(*back);
        break;
      }
      case Op::kMergeUnits: {
        // Single observations, each exactly where its value says.
        const Batch b = draw(rng);
        Samples units;
        for (double v : b.values) units.push_back({v, 1, 0});
        t.stream.Merge(units);
        t.exact.add(b.values);
        log += "merge_units(" + b.describe() + ")";
        break;
      }
      case Op::kMergeSamples: {
        log += "merge_samples(";
        Tracked other = filled(make, rng, log);
        log += ")";
        Samples samples = other.stream.Samples();
        t.stream.Merge(samples);
        t.exact.add(other.exact);
        break;
      }
    }
    if (t.stream.Count() != static_cast<std::int64_t>(t.exact.size())) {
      failures.add(t.exact.size(), log + ": Count " + std::to_string(t.stream.Count()));
      return;
    }
    const std::string why =
        firstFalse([&](double q) { return t.stream.QueryWithRanks(q); }, t.exact.sorted(), rng);
    if (!why.empty()) {
      failures.add(t.exact.size(), log + ": " + why);
      return;
    }
  }
}

constexpr std::uint64_t kSeeds = 300;

// Inserts, InsertMany (with NaNs), Merge of streams and of itself, Combine
// with and without a size limit, and serialized round trips, over every kind
// and source.
TEST(IntervalsProperty, PlainStreamScripts) {
  Failures failures;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    for (std::size_t kind = 0; kind < std::size(kKinds); ++kind) {
      runPlainScript(seed, kind, SampleMerges::kNone, 10, failures);
    }
  }
  failures.report("plain streams");
}

// The same operations and merges of unit samples {v, 1, 0}: single
// observations, exactly where their values say, wherever they land.
TEST(IntervalsProperty, PlainStreamScriptsWithUnitSampleMerges) {
  Failures failures;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    for (std::size_t kind = 0; kind < std::size(kKinds); ++kind) {
      runPlainScript(seed, kind, SampleMerges::kUnits, 10, failures);
    }
  }
  failures.report("plain streams with unit sample merges");
}

// The same with merges of another stream's Samples() too: the merged
// samples' widths and deltas are the other stream's own, which the intervals
// must account for.
TEST(IntervalsProperty, PlainStreamScriptsWithSamplesMerges) {
  Failures failures;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    for (std::size_t kind = 0; kind < std::size(kKinds); ++kind) {
      runPlainScript(seed, kind, SampleMerges::kUnitsAndStreams, 10, failures);
    }
  }
  failures.report("plain streams with Samples merges");
}

// Windowed streams, plain and concurrent, fed the same values at the same
// times of a scripted clock, against the exact live values: inserts, clock
// moves within a slice, across one or several and past the whole window, and
// serialized snapshots.
TEST(IntervalsProperty, WindowedStreamScripts) {
  Failures failures;
  const Duration window = seconds(60);
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    for (std::size_t kind = 0; kind < std::size(kKinds); ++kind) {
      const Make make = kKinds[kind];
      std::mt19937_64 rng(seed * 1000 + kind);
      const std::size_t buckets = 1 + rng() % 4;
      const Duration slice = window / static_cast<Duration::rep>(buckets);
      ScriptedClock clock;
      const TimePoint origin = clock.now;
      WindowModel model(origin, slice, static_cast<std::int64_t>(buckets));
      // Now and then the prototype brings values of its own: the first
      // slice's.
      Stream prototype = make();
      std::string log = "seed " + std::to_string(seed) + ", " + ToString(prototype.Bound()) + ", " +
                        std::to_string(buckets) + " buckets:";
      if (rng() % 3 == 0) {
        const Batch b = draw(rng);
        for (double v : b.values) {
          prototype.Insert(v);
          model.Insert(v, origin);
        }
        log += " prototype(" + b.describe() + ")";
      }
      WindowedStream w(prototype, window, buckets, clock.get());
      ConcurrentWindowedStream cw(prototype, window, buckets, clock.get(), 2);
      failures.script();
      for (int step = 0; step < 8; ++step) {
        log += " " + std::to_string(step) + ".";
        switch (rng() % 3) {
          case 0: {
            // Values spread over up to a slice from now.
            const Batch b = draw(rng);
            const auto spread = static_cast<std::uint64_t>(slice.count());
            const Duration gap(b.values.empty() ? 0
                                                : static_cast<Duration::rep>(
                                                      rng() % spread / (b.values.size() + 1)));
            for (double v : b.values) {
              clock.now += gap;
              w.Insert(v, clock.now);
              cw.Insert(v, clock.now);
              model.Insert(v, clock.now);
            }
            log += "insert(" + b.describe() + ")";
            break;
          }
          case 1: {
            const Duration moves[] = {slice / 3, slice, slice * 2, window, window * 5};
            const Duration move = moves[rng() % 5] + Duration(rng() % 1000);
            clock.now += move;
            log += "wait(" + std::to_string(move / std::chrono::milliseconds(1)) + " ms)";
            break;
          }
          default:
            log += "check";
            break;
        }
        const std::vector<double> live = model.Live(clock.now);
        // Through the clock for the plain stream, at a given time for the
        // concurrent one.
        std::string why = firstFalse([&](double q) { return w.QueryWithRanks(q); }, live, rng);
        if (why.empty()) {
          why = firstFalse([&](double q) { return cw.QueryWithRanks(q, clock.now); }, live, rng);
          if (!why.empty()) why = "concurrent: " + why;
        }
        if (why.empty()) {
          std::optional<Stream> back = Deserialize(w.Serialize(clock.now));
          if (!back) {
            why = "Deserialize refused the window's bytes";
          } else {
            why = firstFalse([&](double q) { return back->QueryWithRanks(q); }, live, rng);
            if (!why.empty()) why = "serialized snapshot: " + why;
          }
        }
        if (why.empty() && w.Count(clock.now) != static_cast<std::int64_t>(live.size())) {
          why = "Count " + std::to_string(w.Count(clock.now));
        }
        if (!why.empty()) {
          failures.add(live.size(), log + ": " + why);
          break;
        }
      }
    }
  }
  failures.report("windowed streams");
}

// Concurrent streams against their exact values: inserts from this thread
// and from several at once, resets, and serialized snapshots.
TEST(IntervalsProperty, ConcurrentStreamScripts) {
  Failures failures;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    for (std::size_t kind = 0; kind < std::size(kKinds); ++kind) {
      const Make make = kKinds[kind];
      std::mt19937_64 rng(seed * 1000 + kind);
      std::string log = "seed " + std::to_string(seed) + ", " + ToString(make().Bound()) + ":";
      Exact exact;
      Stream prototype = make();
      if (rng() % 3 == 0) {
        const Batch b = draw(rng);
        for (double v : b.values) prototype.Insert(v);
        exact.add(b.values);
        log += " prototype(" + b.describe() + ")";
      }
      const std::size_t stripes = std::size_t{1} << (rng() % 3);
      ConcurrentStream c(std::move(prototype), stripes);
      log += " " + std::to_string(stripes) + " stripes";
      failures.script();
      for (int step = 0; step < 6; ++step) {
        log += " " + std::to_string(step) + ".";
        const Batch b = draw(rng);
        switch (rng() % 4) {
          case 0:
            for (double v : b.values) c.Insert(v);
            exact.add(b.values);
            log += "insert(" + b.describe() + ")";
            break;
          case 1:
          case 2: {
            // Each thread inserts every threads-th value.
            const std::size_t threads = 2 + rng() % 3;
            std::vector<std::thread> pool;
            for (std::size_t i = 0; i < threads; ++i) {
              pool.emplace_back([&c, &b, i, threads] {
                for (std::size_t j = i; j < b.values.size(); j += threads) c.Insert(b.values[j]);
              });
            }
            for (std::thread& th : pool) th.join();
            exact.add(b.values);
            log += "insert_threads(" + std::to_string(threads) + ", " + b.describe() + ")";
            break;
          }
          default:
            c.Reset();
            exact.clear();
            log += "reset";
            break;
        }
        std::string why =
            firstFalse([&](double q) { return c.QueryWithRanks(q); }, exact.sorted(), rng);
        if (why.empty()) {
          std::optional<Stream> back = Deserialize(c.Serialize());
          if (!back) {
            why = "Deserialize refused the stream's bytes";
          } else {
            why =
                firstFalse([&](double q) { return back->QueryWithRanks(q); }, exact.sorted(), rng);
            if (!why.empty()) why = "serialized snapshot: " + why;
          }
        }
        if (why.empty() && c.Count() != static_cast<std::int64_t>(exact.size())) {
          why = "Count " + std::to_string(c.Count());
        }
        if (!why.empty()) {
          failures.add(exact.size(), log + ": " + why);
          break;
        }
      }
    }
  }
  failures.report("concurrent streams");
}

// How many answers of `s` on a grid of 1,001 quantiles are false for the
// multiset `sorted`, and the first three; "" when none is.
std::string falseAnswers(Stream& s, const std::vector<double>& sorted) {
  std::string first;
  int count = 0;
  for (int i = 0; i <= 1000; ++i) {
    const double q = i / 1000.0;
    const std::string why = falseness(s.QueryWithRanks(q), q, sorted);
    if (!why.empty() && ++count <= 3) first += "\n  " + why;
  }
  if (count == 0) return "";
  return std::to_string(count) + " of 1001 answers false, the first:" + first;
}

// A stream merged with the Samples() of another that saw the values between
// its own (the evens and the odds): each merged sample's own delta says how
// far its rank may lie from where its widths put it, so the intervals must
// allow for it.
TEST(IntervalsProperty, MergeOfInterleavedStreamsSamples) {
  struct Case {
    double epsilon;
    int perStream;
  };
  for (const Case c : {Case{0.01, 5000}, Case{0.1, 500}, Case{0.1, 5000}}) {
    Stream evens = NewLowBiased(c.epsilon);
    Stream odds = NewLowBiased(c.epsilon);
    Exact exact;
    std::vector<double> values;
    for (int i = 0; i < 2 * c.perStream; ++i) {
      (i % 2 == 0 ? evens : odds).Insert(i);
      values.push_back(i);
    }
    exact.add(values);
    Samples samples = odds.Samples();
    evens.Merge(samples);
    EXPECT_EQ(falseAnswers(evens, exact.sorted()), "")
        << ToString(evens.Bound()) << ", " << c.perStream << " values each";
  }
  // The smallest, at epsilon 0.1 with 500 values each: q 0.023 (rank 23
  // of 1,000) must not answer 24 with ranks [24, 24], as 24 stands at rank
  // 25 of 0..999.
  Stream evens = NewLowBiased(0.1);
  Stream odds = NewLowBiased(0.1);
  std::vector<double> values(1000);
  std::iota(values.begin(), values.end(), 0.0);
  for (double v : values) (static_cast<int>(v) % 2 == 0 ? evens : odds).Insert(v);
  Samples samples = odds.Samples();
  evens.Merge(samples);
  EXPECT_EQ(falseness(evens.QueryWithRanks(0.023), 0.023, values), "");
}

// The rank QueryWithRanks aims at: k = ceil(q * n), at least 1.
std::int64_t aim(double q, std::int64_t n) {
  return std::max<std::int64_t>(1,
                                static_cast<std::int64_t>(std::ceil(q * static_cast<double>(n))));
}

// Unit samples {v, 1, 0} are single observations: merged into a stream, in
// one list or many, interleaved with its values or beyond them, they keep
// every interval true; merged into a stream of epsilon 0 they keep every
// answer exact.
TEST(IntervalsProperty, MergeOfUnitSamples) {
  struct Case {
    const char* name;
    Stream (*make)();
    int lists;
    bool exact;  // epsilon 0: every answer is the k-th value
  };
  const Case cases[] = {
      {"low-biased, one list", [] { return NewLowBiased(0.01); }, 1, false},
      {"low-biased, many lists", [] { return NewLowBiased(0.1); }, 20, false},
      {"high-biased, many lists", [] { return NewHighBiased(0.01); }, 20, false},
      {"targeted, many lists",
       [] {
         return NewTargeted({{0.5, 0.05}});
       },
       20, false},
      {"epsilon 0, many lists", [] { return NewLowBiased(0); }, 20, true},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    Stream s = c.make();
    Exact exact;
    std::vector<double> inserted;
    for (int i = 0; i < 3000; ++i) inserted.push_back(std::round(normal(rng) * 300));
    for (double v : inserted) s.Insert(v);
    exact.add(inserted);
    for (int l = 0; l < c.lists; ++l) {
      // Interleaved with the values so far, then (every other list) above
      // all of them.
      std::vector<double> values;
      Samples units;
      for (int i = 0; i < 2000 / c.lists + 1; ++i) {
        values.push_back(l % 2 == 0 ? std::round(normal(rng) * 300) : 1000.0 + l * 100 + i);
        units.push_back({values.back(), 1, 0});
      }
      s.Merge(units);
      exact.add(values);
    }
    ASSERT_EQ(s.Count(), static_cast<std::int64_t>(exact.size())) << c.name;
    EXPECT_EQ(falseAnswers(s, exact.sorted()), "") << c.name;
    if (!c.exact) continue;
    const auto n = static_cast<std::int64_t>(exact.size());
    for (std::int64_t k = 1; k <= n; k += 7) {
      const double q = static_cast<double>(k) / static_cast<double>(n);
      const std::int64_t want = aim(q, n);
      EXPECT_EQ(s.QueryWithRanks(q),
                (Estimate{exact.sorted()[static_cast<std::size_t>(want - 1)], want, want}))
          << c.name << ", q " << q;
    }
  }
}

// A Combine with a size limit leaves entries whose rank ranges exceed the
// bound (their intervals widen to say so); a unit sample merged among them
// must still get a range that holds its rank. The smallest case: two
// low-biased 0.1 streams of the evens 0..998, combined with size limit 1,
// then {195, 1, 0} merged: 195 stands at rank 197 of the 1,001 values.
TEST(IntervalsProperty, MergeOfUnitSamplesAfterASizeLimitedCombine) {
  Stream a = NewLowBiased(0.1);
  Stream b = NewLowBiased(0.1);
  std::vector<double> values;
  for (int i = 0; i < 1000; i += 2) {
    a.Insert(i);
    b.Insert(i);
    values.insert(values.end(), {static_cast<double>(i), static_cast<double>(i)});
  }
  Stream* const both[] = {&a, &b};
  Stream combined = *Combine(both, CombineOptions{1});
  Samples unit = {{195, 1, 0}};
  combined.Merge(unit);
  values.push_back(195);
  Exact exact;
  exact.add(values);
  // q 0.168 answers 195 itself.
  EXPECT_EQ(falseness(combined.QueryWithRanks(0.168), 0.168, exact.sorted()), "");
  EXPECT_EQ(falseAnswers(combined, exact.sorted()), "");
}

// A dense grid of quantiles for n values: 2,001 evenly spaced, and for a
// spread of ranks k the quantile k / n with its neighbours either side,
// where ceil(q * n) steps.
std::vector<double> denseGrid(std::int64_t n) {
  std::vector<double> qs;
  for (int i = 0; i <= 2000; ++i) qs.push_back(i / 2000.0);
  for (std::int64_t k = 1; k <= n; k += std::max<std::int64_t>(1, n / 997)) {
    const double q = static_cast<double>(k) / static_cast<double>(n);
    qs.push_back(q);
    qs.push_back(std::nextafter(q, 0.0));
    qs.push_back(std::nextafter(q, 1.0));
  }
  return qs;
}

// The orders the tests below insert their values in.
enum class Order { kShuffled, kAscending, kDescending };
constexpr const char* kOrderNames[] = {"shuffled", "ascending", "descending"};

// `values` in `order`.
std::vector<double> ordered(std::vector<double> values, Order order, std::mt19937_64& rng) {
  std::sort(values.begin(), values.end());
  if (order == Order::kShuffled) std::shuffle(values.begin(), values.end(), rng);
  if (order == Order::kDescending) std::reverse(values.begin(), values.end());
  return values;
}

// On the summary path (past the first flush), where the stream holds every
// value around rank k one by one, the answer is the k-th value, k = ceil(q *
// n), with the interval [k, k]: at epsilon 0 (which keeps every value) over
// a dense grid, and at the ranks where a biased bound is under one rank.
TEST(IntervalsProperty, AimsAtTheNearestRankWhereEveryValueIsHeld) {
  struct Case {
    const char* name;
    Stream (*make)();
    int n;
    // The ranks checked: [first, last], counted from 1 (0 and below from n).
    std::int64_t first, last;
  };
  const Case cases[] = {
      {"low-biased 0", [] { return NewLowBiased(0); }, 5003, 1, 0},
      {"high-biased 0", [] { return NewHighBiased(0); }, 5003, 1, 0},
      {"targeted 0",
       [] {
         return NewTargeted({{0.5, 0}});
       },
       5003, 1, 0},
      // 2 eps r < 1 for r < 50, and the entries below hold one value each.
      {"low-biased 0.01, lowest ranks", [] { return NewLowBiased(0.01); }, 100003, 1, 40},
      {"high-biased 0.01, highest ranks", [] { return NewHighBiased(0.01); }, 100003, -39, 0},
  };
  for (const Case& c : cases) {
    for (const Order order : {Order::kShuffled, Order::kAscending, Order::kDescending}) {
      const std::string where = std::string(c.name) + ", " + kOrderNames[static_cast<int>(order)];
      std::mt19937_64 rng(17);
      std::vector<double> values(static_cast<std::size_t>(c.n));
      std::iota(values.begin(), values.end(), 1.0);
      Stream s = c.make();
      for (double v : ordered(values, order, rng)) s.Insert(v);
      ASSERT_GT(s.Size(), 0u) << where << ": the stream has not flushed";
      const std::int64_t n = c.n;
      const std::int64_t first = c.first <= 0 ? n + c.first : c.first;
      const std::int64_t last = c.last <= 0 ? n + c.last : c.last;
      std::vector<double> qs;
      for (double q : denseGrid(n)) {
        if (first <= aim(q, n) && aim(q, n) <= last) qs.push_back(q);
      }
      for (std::int64_t k = first; k <= last && last - first < 1000; ++k) {
        qs.push_back(static_cast<double>(k) / static_cast<double>(n));
      }
      int misses = 0;
      for (double q : qs) {
        const std::int64_t k = aim(q, n);
        const Estimate e = s.QueryWithRanks(q);
        // The k-th of 1..n is k.
        if (e != Estimate{static_cast<double>(k), k, k} && ++misses <= 3) {
          ADD_FAILURE() << where << ": q " << q << ", k " << k << ": answered " << e.Value
                        << " with ranks [" << e.MinRank << ", " << e.MaxRank << "]";
        }
      }
    }
  }
}

// The bound at rank r of n values as the constructors document it: 2 eps r
// for the low-biased kind, 2 eps (n - r) for the high-biased, and for a
// targeted table the least over its targets (q, eps) of 2 eps r / q where
// r >= q n, else 2 eps (n - r) / (1 - q).
double boundAt(const BoundParameters& b, double n, double r) {
  switch (b.Kind) {
    case BoundKind::kLowBiased:
      return 2 * b.Epsilon * r;
    case BoundKind::kHighBiased:
      return 2 * b.Epsilon * (n - r);
    case BoundKind::kTargeted: {
      double least = std::numeric_limits<double>::max();
      for (const auto& [q, eps] : b.Targets) {
        least = std::min(least, r >= q * n ? 2 * eps * r / q : 2 * eps * (n - r) / (1 - q));
      }
      return least;
    }
  }
  return 0;
}

// On a compressed stream the interval lies around k = ceil(q * n): neither
// end further from k than half the bound at k (rounded up to whole ranks),
// as the answer is the entry whose certified ranks lie closest to k; over
// continuous values and over seven values in long runs.
TEST(IntervalsProperty, AimsAtTheNearestRankOnCompressedStreams) {
  struct Case {
    const char* name;
    Stream (*make)();
  };
  const Case cases[] = {
      {"low-biased 0.01", [] { return NewLowBiased(0.01); }},
      {"low-biased 0.1", [] { return NewLowBiased(0.1); }},
      {"high-biased 0.01", [] { return NewHighBiased(0.01); }},
      {"targeted",
       [] {
         return NewTargeted({{0.01, 0.001}, {0.5, 0.005}, {0.99, 0.0001}});
       }},
      {"targeted median",
       [] {
         return NewTargeted({{0.5, 0.05}});
       }},
  };
  constexpr int kN = 100003;
  for (const Case& c : cases) {
    for (const bool runs : {false, true}) {
      for (const Order order : {Order::kShuffled, Order::kAscending, Order::kDescending}) {
        const std::string where = std::string(c.name) + (runs ? ", 7 values, " : ", ") +
                                  kOrderNames[static_cast<int>(order)];
        std::mt19937_64 rng(29);
        std::normal_distribution<double> normal;
        std::vector<double> values(kN);
        for (int i = 0; i < kN; ++i) {
          values[static_cast<std::size_t>(i)] = runs ? i * 7 / kN : normal(rng);
        }
        Stream s = c.make();
        for (double v : ordered(values, order, rng)) s.Insert(v);
        Exact exact;
        exact.add(values);
        if (!runs) {
          ASSERT_LT(s.Size(), std::size_t{kN / 2}) << where << ": not compressed";
        }
        int misses = 0;
        for (double q : denseGrid(kN)) {
          const Estimate e = s.QueryWithRanks(q);
          const std::int64_t k = aim(q, kN);
          const double half = std::ceil(boundAt(s.Bound(), kN, static_cast<double>(k)) / 2);
          const auto reach = static_cast<double>(std::max(k - e.MinRank, e.MaxRank - k));
          const std::string why = falseness(e, q, exact.sorted());
          if ((!why.empty() || reach > half) && ++misses <= 3) {
            ADD_FAILURE() << where << ": q " << q << ", k " << k << ", half the bound " << half
                          << ": answered " << e.Value << " with ranks [" << e.MinRank << ", "
                          << e.MaxRank << "] " << why;
          }
        }
      }
    }
  }
}

// A window asked QueryWithRanks as the first operation after some of its
// slices expired, its caches built at the time before (by the operation the
// case names): the answer is of the live slices alone. Each slice holds
// values of its own range, so a value of an expired slice is never live.
TEST(IntervalsProperty, WindowAnswersAfterSlicesExpire) {
  enum class Before { kNothing, kQuery, kQueryTwice, kQueryWithRanks, kCount, kSamples };
  const char* const names[] = {"nothing",        "Query", "Query twice",
                               "QueryWithRanks", "Count", "Samples"};
  struct Case {
    std::size_t buckets;
    Before before;
  };
  const Case cases[] = {
      {4, Before::kNothing},    {4, Before::kQuery},          {4, Before::kQueryTwice},
      {4, Before::kCount},      {4, Before::kQueryWithRanks}, {4, Before::kSamples},
      {2, Before::kQueryTwice}, {1, Before::kQueryWithRanks}, {5, Before::kQuery},
  };
  const Duration window = seconds(60);
  for (const Case& c : cases) {
    for (int expired = 0; expired <= static_cast<int>(c.buckets); ++expired) {
      for (bool lateInSlice : {false, true}) {
        const std::string where = std::to_string(c.buckets) + " buckets, " +
                                  names[static_cast<int>(c.before)] + " before, " +
                                  std::to_string(expired) + " slices expired" +
                                  (lateInSlice ? ", late in the slice" : "");
        const Duration slice = window / static_cast<Duration::rep>(c.buckets);
        ScriptedClock clock;
        const TimePoint origin = clock.now;
        WindowModel model(origin, slice, static_cast<std::int64_t>(c.buckets));
        WindowedStream w(NewLowBiased(0.01), window, c.buckets, clock.get());
        ConcurrentWindowedStream cw(NewLowBiased(0.01), window, c.buckets, clock.get(), 2);
        std::mt19937_64 rng(c.buckets * 100 + static_cast<std::uint64_t>(expired));
        std::normal_distribution<double> normal;
        // Every slice of the window filled: 3,000 values in slice i, all in
        // [1000 i, 1000 i + 1000).
        for (std::size_t i = 0; i < c.buckets; ++i) {
          const TimePoint t = origin + slice * static_cast<Duration::rep>(i) + slice / 2;
          for (int j = 0; j < 3000; ++j) {
            const double v =
                1000.0 * static_cast<double>(i) + std::clamp(500 + normal(rng) * 150, 0.0, 999.0);
            w.Insert(v, t);
            cw.Insert(v, t);
            model.Insert(v, t);
          }
        }
        const TimePoint last = origin + slice * static_cast<Duration::rep>(c.buckets - 1);
        switch (c.before) {
          case Before::kNothing:
            break;
          case Before::kQuery:
            static_cast<void>(w.Query(0.5, last));
            break;
          case Before::kQueryTwice:
            static_cast<void>(w.Query(0.5, last));
            static_cast<void>(w.Query(0.9, last));
            break;
          case Before::kQueryWithRanks:
            static_cast<void>(w.QueryWithRanks(0.5, last));
            break;
          case Before::kCount:
            static_cast<void>(w.Count(last));
            break;
          case Before::kSamples:
            static_cast<void>(w.Samples(last));
            break;
        }
        static_cast<void>(cw.QueryWithRanks(0.5, last));
        clock.now = last + slice * expired + (lateInSlice ? slice - Duration(1) : Duration(0));
        const std::vector<double> live = model.Live(clock.now);
        ASSERT_EQ(live.size(), 3000 * (c.buckets - std::min<std::size_t>(c.buckets, expired)))
            << where;
        for (double q : kGrid) {
          // A copy of the window as it stood, so that each q is the first
          // question after the expiry; through the clock or at a time given.
          WindowedStream copy = w;
          const Estimate e = q < 0.5 ? copy.QueryWithRanks(q) : copy.QueryWithRanks(q, clock.now);
          EXPECT_EQ(falseness(e, q, live), "") << where;
        }
        // The concurrent window: its first question, then the rest.
        for (double q : kGrid) {
          EXPECT_EQ(falseness(cw.QueryWithRanks(q, clock.now), q, live), "")
              << where << ", concurrent";
        }
      }
    }
  }
}

// An insert that found its stripe busy is seen by the first query after its
// thread joined, with no insert between. The stripe every new thread tries
// first, stripe 0, holds a large summary. Each round this thread changes it
// (so that the next read copies the stripes again); a reader copies the
// stripes, holding each one's lock for its copy; and a writer started
// meanwhile inserts a new largest value, which QueryWithRanks(1) must answer
// exactly. With one stripe the writer waits for the stripe the reader has
// just copied; with two it takes the other. A thread's stripe number
// (internal::threadStripeHint), 0 until then, is given to it on the busy path
// only, which tells the rounds that took that path from the others.
TEST(IntervalsProperty, InsertOnTheBusyStripePathIsSeenAfterJoin) {
  constexpr int kHeld = 50000;
  Stream prototype = NewLowBiased(0);  // exact: every answer is certain
  Samples units;
  for (int i = 0; i < kHeld; ++i) units.push_back({static_cast<double>(i), 1, 0});
  prototype.Merge(units);
  for (const std::size_t stripes : {1, 2}) {
    ConcurrentStream c(prototype, stripes);
    std::int64_t n = kHeld;
    int busy = 0;
    for (int round = 1; round <= 400 && busy < 20; ++round) {
      c.Insert(-round);
      ++n;
      std::atomic<bool> reading{false};
      std::atomic<bool> tookBusyPath{false};
      const double v = kHeld + round;
      std::thread writer([&] {
        while (!reading.load()) {
        }
        c.Insert(v);
        tookBusyPath.store(internal::threadStripeHint != 0);
      });
      std::thread reader([&] {
        reading.store(true);
        static_cast<void>(c.QueryWithRanks(0.5));
      });
      writer.join();
      const Estimate e = c.QueryWithRanks(1);
      reader.join();
      ++n;
      busy += tookBusyPath.load() ? 1 : 0;
      ASSERT_EQ(e, (Estimate{v, n, n})) << stripes << " stripes, round " << round
                                        << (tookBusyPath.load() ? ", busy path" : ", own stripe");
      ASSERT_EQ(c.Count(), n) << stripes << " stripes, round " << round;
    }
    EXPECT_GT(busy, 0) << stripes << " stripes: no insert found its stripe busy";
    RecordProperty("busy_rounds_" + std::to_string(stripes), busy);
  }
}

}  // namespace
}  // namespace quantile
