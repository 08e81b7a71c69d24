// QueryWithRanks and Combine: every answer's rank interval is a proof, after
// any script of inserts, merges, combinations and round trips; the answer
// is the nearest-rank order statistic wherever the stream still holds
// every value; combined streams keep the bound at any depth.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "quantile/combine.h"
#include "quantile/concurrent.h"
#include "quantile/concurrent_windowed.h"
#include "quantile/internal/error_bound.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"
#include "quantile/windowed.h"

namespace quantile {
namespace {

// A stream with the exact multiset it stands for, sorted on demand.
struct Tracked {
  Stream stream;
  std::vector<double> values;

  void insert(double v) {
    stream.Insert(v);
    values.push_back(v);
  }
  std::vector<double> sorted() const {
    std::vector<double> s = values;
    std::sort(s.begin(), s.end());
    return s;
  }
};

// The ranks (from 1) at which v stands in `sorted`: [first, last], empty
// (first > last) when v is absent.
std::pair<std::int64_t, std::int64_t> ranksOf(const std::vector<double>& sorted, double v) {
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin() + 1;
  const auto last = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  return {first, last};
}

const std::vector<double> kQs = {0,    0.001, 0.01, 0.05,  0.1,    0.25, 0.5,
                                 0.75, 0.9,   0.99, 0.999, 0.9999, 1};

// Checks every interval of `t` against the truth: the value stands at one
// of the ranks [MinRank, MaxRank]; and so does every entry's value at one of
// its ranks [r, r + Delta], r the widths through it, which the intervals
// are built from.
void expectIntervalsHold(Tracked& t, const std::string& where) {
  const std::vector<double> sorted = t.sorted();
  double through = 0;
  std::size_t index = 0;
  for (const Sample& e : t.stream.Samples()) {
    through += e.Width;
    const auto [first, last] = ranksOf(sorted, e.Value);
    ASSERT_TRUE(first <= through + e.Delta && through <= last)
        << where << ": entry " << index << " {" << e.Value << ", " << e.Width << ", " << e.Delta
        << "} claims ranks [" << through << ", " << through + e.Delta
        << "], but its value stands at [" << first << ", " << last << "]";
    ++index;
  }
  for (double q : kQs) {
    const Estimate e = t.stream.QueryWithRanks(q);
    if (sorted.empty()) {
      EXPECT_TRUE(std::isnan(e.Value)) << where;
      EXPECT_EQ(e.MinRank, 0) << where;
      continue;
    }
    const auto [first, last] = ranksOf(sorted, e.Value);
    ASSERT_LE(first, last) << where << ": q " << q << " answered " << e.Value
                           << ", which was never inserted";
    EXPECT_LE(e.MinRank, e.MaxRank) << where << ", q " << q;
    EXPECT_TRUE(first <= e.MaxRank && e.MinRank <= last)
        << where << ": q " << q << " answered " << e.Value << " with ranks [" << e.MinRank << ", "
        << e.MaxRank << "], but it stands at [" << first << ", " << last << "]";
  }
}

struct Kind {
  const char* name;
  Stream (*make)();
};
const Kind kKinds[] = {
    {"low_biased", [] { return NewLowBiased(0.01); }},
    {"high_biased", [] { return NewHighBiased(0.01); }},
    {"targeted", [] { return NewTargeted(fixtures::kTargets); }},
    {"targeted_median",
     [] {
       return NewTargeted({{0.5, 0.01}});
     }},
};

// Random scripts: inserts from continuous, tied, ascending and descending
// sources, merges with other streams, combinations of several, serialized
// round trips and self-merges, every interval checked after each step.
TEST(QueryWithRanks, IntervalsHoldOverRandomScripts) {
  for (const Kind& kind : kKinds) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      std::mt19937_64 rng(seed);
      std::normal_distribution<double> normal;
      const auto value = [&](int source, int i) {
        switch (source) {
          case 0:
            return normal(rng);
          case 1:
            return std::round(normal(rng) * 3);  // a few distinct values
          case 2:
            return static_cast<double>(i);
          default:
            return -static_cast<double>(i);
        }
      };
      const auto fill = [&](Tracked& t, int count) {
        const int source = static_cast<int>(rng() % 4);
        for (int i = 0; i < count; ++i) t.insert(value(source, i));
      };
      Tracked t{kind.make(), {}};
      for (int step = 0; step < 12; ++step) {
        const std::string where = std::string(kind.name) + " seed " + std::to_string(seed) +
                                  " step " + std::to_string(step);
        switch (rng() % 5) {
          case 0:
            fill(t, static_cast<int>(rng() % 20000));
            break;
          case 1: {  // merge another stream
            Tracked other{kind.make(), {}};
            fill(other, static_cast<int>(rng() % 3000));
            ASSERT_TRUE(t.stream.Merge(other.stream));
            t.values.insert(t.values.end(), other.values.begin(), other.values.end());
            break;
          }
          case 2: {  // combine with several others
            std::vector<Tracked> parts(2 + rng() % 4, Tracked{kind.make(), {}});
            std::vector<Stream*> pointers{&t.stream};
            for (Tracked& p : parts) {
              fill(p, static_cast<int>(rng() % 2000));
              pointers.push_back(&p.stream);
              t.values.insert(t.values.end(), p.values.begin(), p.values.end());
            }
            // Now and then with a size limit tight enough to fold past the
            // bound: the intervals must widen, not lie.
            const CombineOptions options{rng() % 2 == 0 ? 0.0 : 1.0};
            std::optional<Stream> all = Combine(pointers, options);
            ASSERT_TRUE(all);
            t.stream = std::move(*all);
            break;
          }
          case 3: {  // round trip
            std::optional<Stream> back = Deserialize(Serialize(t.stream));
            ASSERT_TRUE(back);
            t.stream = std::move(*back);
            break;
          }
          default: {  // merge into itself
            if (t.values.size() > 20000) break;
            ASSERT_TRUE(t.stream.Merge(t.stream));
            const std::vector<double> copy = t.values;
            t.values.insert(t.values.end(), copy.begin(), copy.end());
            break;
          }
        }
        ASSERT_EQ(t.stream.Count(), static_cast<std::int64_t>(t.values.size())) << where;
        expectIntervalsHold(t, where);
      }
    }
  }
}

// Long streams, where an entry inserted below one that folded many others
// must still reach that one's highest rank (short scripts rarely get there).
TEST(QueryWithRanks, EntriesHoldTheirRanksOverLongStreams) {
  for (const Kind& kind : kKinds) {
    for (const bool tied : {false, true}) {
      std::mt19937_64 rng(7);
      std::normal_distribution<double> normal;
      Tracked t{kind.make(), {}};
      for (int i = 1; i <= 200000; ++i) {
        const double v = normal(rng);
        t.insert(tied ? std::round(v * 20) : v);
        if (i % 20000 == 0) {
          expectIntervalsHold(
              t, std::string(kind.name) + (tied ? " tied" : "") + " after " + std::to_string(i));
        }
      }
    }
  }
}

// The combination against a straightforward one over whole widths (where
// every sum is exact in any order): the parts' entries in value order (ties
// in the order of the parts), each delta widened to the sum of every other
// part's open range at its value, then folded forward as they come: the
// entry in hand folds into the next when the merged entry fits the exact
// bound at the hand's rank and across the ranks it spans (and, for the first
// entry, half the bound at rank 0), or when it stands inside a run of equal
// values.
// Bit for bit, for every kind, with ties and parts that saw their own
// ranges.
TEST(Combine, FoldsAsTheStraightforwardSweep) {
  std::mt19937_64 rng(23);
  std::normal_distribution<double> normal;
  for (Stream (*make)() : {+[] { return NewLowBiased(0.01); }, +[] { return NewHighBiased(0.001); },
                           +[] { return NewTargeted(fixtures::kTargets); },
                           +[] {
                             return NewTargeted({{0.01, 0.001}, {0.5, 0.05}});
                           }}) {
    for (int round = 0; round < 12; ++round) {
      const int count = 1 + static_cast<int>(rng() % 9);
      std::vector<Stream> parts;
      for (int p = 0; p < count; ++p) {
        parts.push_back(make());
        const int n = 600 + static_cast<int>(rng() % 20000);
        for (int i = 0; i < n; ++i) {
          const double v = normal(rng);
          parts.back().Insert(round % 3 == 0 ? std::round(v * 30) : round % 3 == 1 ? v : v + p * 4);
        }
      }
      SCOPED_TRACE(ToString(parts[0].Bound()) + " round " + std::to_string(round));
      std::vector<Stream*> pointers;
      for (Stream& p : parts) pointers.push_back(&p);
      const Samples got = Combine(pointers)->Samples();

      // The straightforward combination.
      struct Item {
        double value;
        std::size_t part, index;
      };
      std::vector<Samples> lists;
      std::vector<Item> order;
      for (std::size_t p = 0; p < parts.size(); ++p) {
        lists.push_back(parts[p].Samples());
        for (std::size_t i = 0; i < lists[p].size(); ++i)
          order.push_back({lists[p][i].Value, p, i});
      }
      std::stable_sort(order.begin(), order.end(),
                       [](const Item& a, const Item& b) { return a.value < b.value; });
      // The widths through each entry, summed left to right.
      std::vector<std::vector<double>> through(parts.size());
      for (std::size_t p = 0; p < parts.size(); ++p) {
        double r = 0;
        for (const Sample& e : lists[p]) through[p].push_back(r += e.Width);
      }
      const auto lowThrough = [&](std::size_t p, std::size_t i) { return through[p][i]; };
      double n = 0;
      for (const Samples& l : lists) {
        for (const Sample& e : l) n += e.Width;
      }
      std::vector<std::size_t> passed(parts.size(), 0);
      Samples widened;
      for (const Item& it : order) {
        const Sample& e = lists[it.part][it.index];
        double low = lowThrough(it.part, it.index);
        double high = low + e.Delta;
        for (std::size_t q = 0; q < parts.size(); ++q) {
          if (q == it.part) continue;
          const std::size_t k = passed[q];
          low += k == 0 ? 0 : lowThrough(q, k - 1);
          high += k == lists[q].size() ? lowThrough(q, k - 1)
                                       : lowThrough(q, k) + lists[q][k].Delta - 1;
        }
        widened.push_back({e.Value, e.Width, std::max(high - low, 0.0)});
        ++passed[it.part];
      }
      const internal::ErrorBound f = internal::ErrorBound::of(parts[0].Bound());
      Samples want;
      Sample hand = widened[0];
      double before = 0;
      for (std::size_t k = 1; k < widened.size(); ++k) {
        const Sample& x = widened[k];
        const bool inRun = hand.Value == x.Value && !want.empty() && want.back().Value == x.Value;
        const double need = hand.Width + x.Width + x.Delta;
        const double rank = before + hand.Width - 1;
        // The merged entry spans ranks [a, a + need]: the bound must hold at
        // both ends and at each target's own rank inside. The first entry
        // also leaves half the bound at rank 0 below it.
        const double a = rank - std::max(hand.Width - 1, 0.0);
        bool fits = need <= f.at(n, rank) && need <= f.at(n, a) && need <= f.at(n, a + need) &&
                    (!want.empty() || need <= f.at(n, 0) / 2);
        for (const auto& [q, e] : parts[0].Bound().Targets) {
          const double at = n * q;
          if (a < at && at < a + need && (2 * e * at) / q < need) fits = false;
        }
        if (inRun || fits) {
          hand = {x.Value, hand.Width + x.Width, x.Delta};
        } else {
          want.push_back(hand);
          before += hand.Width;
          hand = x;
        }
      }
      want.push_back(hand);
      // One stream gives a copy of it: its own walks left its list.
      if (parts.size() == 1) want = lists[0];
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(got[k].Value, want[k].Value) << k;
        ASSERT_EQ(got[k].Width, want[k].Width) << k;
        ASSERT_EQ(got[k].Delta, want[k].Delta) << k;
      }
    }
  }
}

// Combine keeps the bound without a size limit, in trees of any shape over
// parts that see the whole distribution or slices of it: every answer lies
// within the error the bound allows at its rank (half the bound, in whole
// ranks), the high-biased bottom included. The exception the docs state
// and the intervals show: a targeted bound over parts that saw different
// ranges of values. With a size limit the result keeps to it, and its
// intervals stay true.
TEST(Combine, TreesKeepTheBound) {
  struct Kind {
    const char* name;
    Stream (*make)();
    double (*allowed)(double q);  // as a fraction of n
    bool rangeSplitKept;
  };
  const Kind kinds[] = {
      {"low-biased", [] { return NewLowBiased(0.01); }, [](double q) { return 0.01 * q; }, true},
      {"high-biased", [] { return NewHighBiased(0.01); }, [](double q) { return 0.01 * (1 - q); },
       true},
      {"targeted",
       [] {
         return NewTargeted({{0.5, 0.01}, {0.99, 0.001}});
       },
       [](double q) {
         return std::min(q >= 0.5 ? 0.01 * q / 0.5 : 0.01 * (1 - q) / 0.5,
                         q >= 0.99 ? 0.001 * q / 0.99 : 0.001 * (1 - q) / 0.01);
       },
       false},
  };
  constexpr int kShards = 64;
  constexpr int kPerShard = 5000;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  std::vector<double> values(kShards * kPerShard);
  for (double& v : values) v = normal(rng);
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(values.size());
  // Combines `fanIn` at a time (0: a chain into the first) up to one.
  const auto combineUp = [](std::vector<Stream> level, std::size_t fanIn, double limit) {
    if (fanIn == 0) {
      for (std::size_t i = 1; i < level.size(); ++i) {
        Stream* two[] = {&level[0], &level[i]};
        level[0] = *Combine(two, CombineOptions{limit});
      }
      return std::move(level[0]);
    }
    while (level.size() > 1) {
      std::vector<Stream> next;
      for (std::size_t i = 0; i < level.size(); i += fanIn) {
        std::vector<Stream*> group;
        for (std::size_t j = i; j < std::min(i + fanIn, level.size()); ++j) {
          group.push_back(&level[j]);
        }
        next.push_back(*Combine(group, CombineOptions{limit}));
      }
      level = std::move(next);
    }
    return std::move(level[0]);
  };
  for (const Kind& kind : kinds) {
    for (const bool range : {false, true}) {
      std::vector<Stream> shards(kShards, kind.make());
      const std::vector<double>& source = range ? sorted : values;
      for (std::size_t i = 0; i < source.size(); ++i) {
        shards[range ? i / kPerShard : i % kShards].Insert(source[i]);
      }
      for (const std::size_t fanIn : {0, 2, 16}) {
        const std::string where = std::string(kind.name) + (range ? ", range" : ", random") +
                                  ", fan-in " + std::to_string(fanIn);
        Stream kept = combineUp(shards, fanIn, 0);
        Stream limited = combineUp(shards, fanIn, 1.5);
        EXPECT_LE(limited.Samples().size(), kept.Samples().size()) << where;
        for (double q : {0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999}) {
          const double k = std::max(1.0, std::ceil(q * n));
          for (Stream* s : {&kept, &limited}) {
            const Estimate e = s->QueryWithRanks(q);
            const auto [first, last] = ranksOf(sorted, e.Value);
            EXPECT_TRUE(first <= e.MaxRank && e.MinRank <= last) << where << ", q " << q;
          }
          if (range && !kind.rangeSplitKept) continue;
          const Estimate e = kept.QueryWithRanks(q);
          const auto [first, last] = ranksOf(sorted, e.Value);
          const double error = k < first ? first - k : k > last ? k - last : 0;
          EXPECT_LE(error, std::ceil(kind.allowed(q) * n)) << where << ", q " << q;
        }
      }
    }
  }
}

// The concurrent and windowed streams answer as a plain stream of their
// values would: the nearest rank, with true intervals (one thread here; the
// streams' own tests cover threads and windows).
TEST(QueryWithRanks, ConcurrentAndWindowedStreams) {
  ConcurrentStream concurrent(NewLowBiased(0.01));
  const WindowedStream::TimePoint start{};
  WindowedStream windowed(NewLowBiased(0.01), std::chrono::seconds(60), 6);
  ConcurrentWindowedStream both(NewLowBiased(0.01), std::chrono::seconds(60), 6);
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    values.push_back(normal(rng));
    concurrent.Insert(values.back());
    windowed.Insert(values.back(), start);
    both.Insert(values.back(), start);
  }
  std::sort(values.begin(), values.end());
  for (double q : kQs) {
    const Estimate answers[] = {concurrent.QueryWithRanks(q), windowed.QueryWithRanks(q, start),
                                both.QueryWithRanks(q, start)};
    for (const Estimate& e : answers) {
      const auto [first, last] = ranksOf(values, e.Value);
      EXPECT_TRUE(first <= e.MaxRank && e.MinRank <= last) << "q " << q;
    }
  }
  EXPECT_TRUE(std::isnan(ConcurrentStream(NewLowBiased(0.01)).QueryWithRanks(0.5).Value));
}

// Where every value is still held (before the first flush, or where the
// bound is under one rank), the answer is the nearest-rank order statistic
// ceil(q * n) exactly, with a one-rank interval.
TEST(QueryWithRanks, NearestRankWhereEveryValueIsHeld) {
  struct Case {
    const char* name;
    int n;
    Stream (*make)();
  };
  const Case cases[] = {
      {"pending, three values", 3, [] { return NewLowBiased(0.01); }},
      {"pending, 499 values", 499, [] { return NewHighBiased(0.01); }},
      {"flushed, zero epsilon", 5000, [] { return NewLowBiased(0); }},
      {"flushed, tool's default", 2000,
       [] {
         return NewTargeted({{0.01, 0.0001}, {0.5, 0.0001}, {0.99, 0.0001}});
       }},
  };
  for (const Case& c : cases) {
    Stream s = c.make();
    // Descending, so that the buffer's order is not the answer's.
    for (int i = c.n; i >= 1; --i) s.Insert(i);
    for (double q : {0.0, 0.01, 0.25, 0.5, 0.99, 1.0}) {
      const auto k = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(q * c.n)));
      const Estimate e = s.QueryWithRanks(q);
      EXPECT_EQ(e, (Estimate{static_cast<double>(k), k, k})) << c.name << ", q " << q;
    }
  }
  // The median of {1, 2, 3} is 2 (Query answers 1, by its own rule).
  Stream s = NewLowBiased(0.01);
  for (double v : {3.0, 1.0, 2.0}) s.Insert(v);
  EXPECT_EQ(s.QueryWithRanks(0.5).Value, 2);
  EXPECT_EQ(s.Query(0.5), 1);
}

TEST(QueryWithRanks, EmptyAndUnusualQ) {
  Stream s = NewLowBiased(0.01);
  const Estimate empty = s.QueryWithRanks(0.5);
  EXPECT_TRUE(std::isnan(empty.Value));
  EXPECT_EQ(empty.MinRank, 0);
  EXPECT_EQ(empty.MaxRank, 0);
  for (int i = 1; i <= 10; ++i) s.Insert(i);
  EXPECT_EQ(s.QueryWithRanks(-3), (Estimate{1, 1, 1}));
  EXPECT_EQ(s.QueryWithRanks(7), (Estimate{10, 10, 10}));
  EXPECT_TRUE(std::isnan(s.QueryWithRanks(std::nan("")).Value));
}

// The ways callers hold streams give one result, and a refusal says why.
TEST(Combine, AsCallersHoldStreamsAndWithItsReason) {
  std::vector<Stream> parts;
  for (int p = 0; p < 3; ++p) {
    parts.push_back(NewHighBiased(0.01));
    for (int i = 0; i < 3000; ++i) parts.back().Insert(i * 3 + p);
  }
  std::vector<Stream*> pointers{&parts[0], &parts[1], &parts[2]};
  const Samples expected = Combine(pointers)->Samples();
  EXPECT_EQ(Combine(parts)->Samples(), expected);
  EXPECT_EQ(Combine({parts[0], parts[1], parts[2]})->Samples(), expected);

  Stream other = NewLowBiased(0.01);
  Stream* mixed[] = {nullptr, &parts[0], &parts[1], &other};
  Stream* none[] = {nullptr, nullptr};
  const struct {
    std::span<Stream* const> streams;
    const char* error;
  } refused[] = {
      {mixed,
       "stream 3 has bound low_biased(0.01), stream 1 high_biased(0.01): only streams of one "
       "bound combine"},
      {none, "no stream to combine (the list is empty or holds only null pointers)"},
      {{}, "no stream to combine (the list is empty or holds only null pointers)"},
  };
  for (const auto& r : refused) {
    std::string error;
    EXPECT_FALSE(Combine(r.streams, CombineOptions{}, &error));
    EXPECT_EQ(error, r.error);
  }
  std::string error;
  EXPECT_FALSE(Combine({parts[0], other}, {}, &error));
  EXPECT_EQ(error,
            "stream 1 has bound low_biased(0.01), stream 0 high_biased(0.01): only streams of "
            "one bound combine");
}

}  // namespace
}  // namespace quantile
