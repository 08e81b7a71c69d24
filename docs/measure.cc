// quantile_measure: the measurements behind docs/accuracy.md and its plots,
// through the public API only. Each mode prints a table of tab-separated
// columns with a header line; docs/plots.sh runs all three and draws them.
//
//   quantile_measure accuracy N SEEDS    rank error at seven quantiles for each
//                                        kind of stream and three distributions
//   quantile_measure size N              summary size (and insert/query cost)
//                                        against stream length, up to N values
//   quantile_measure merge PARTS N SEEDS PARTS streams of N values merged with
//                                        Merge(other.Samples()) against one
//                                        stream of all PARTS * N values
//   quantile_measure ascending N         insert cost of N values in random and
//                                        in ascending order, biased kinds at
//                                        eps 0.01, 0.001 and 0.0001
//   quantile_measure blocks N            how much of the summary each flush of
//                                        N values changes: the share of
//                                        entries in blocks of B consecutive
//                                        entries that receive a value or lose
//                                        or change an entry, random and
//                                        ascending input, eps 0.0001
//   quantile_measure epsilons N          summary entries after N normal
//                                        values, each kind at four errors
//   quantile_measure rule N              the default rule's targets at
//                                        q = 0.5, 0.9, 0.99, 0.999 in one
//                                        stream, its divisor and others:
//                                        entries and cost of N normal
//                                        values, growing and fixed batch
//   quantile_measure grid N SEEDS        the largest rank error of Query and
//                                        of QueryWithRanks over q = 0.0001,
//                                        0.0002, ..., 0.9999, biased kinds at
//                                        eps 0.01, 0.001 and 0.0001, where
//                                        the bound is 10 ranks or more
//   quantile_measure tree N SHARDS SEEDS N values in SHARDS shards, combined
//                                        up a tree (pairwise Merge(const
//                                        Stream&), Combine 16 at a time, and a
//                                        chain of Merge into the first):
//                                        rank error and entries at the root
//
// Rank error: for an answer v of quantile q over n values, the distance from
// q * n to the nearest rank that v holds in the sorted values (ranks counted
// from 1; 0 when v holds a rank range that contains q * n), divided by n
// ("abs"), and also divided by the rank error the stream allows there
// ("rel": 1 means exactly at the bound). The bounds used: eps * q * n for
// NewLowBiased(eps), eps * (1 - q) * n for NewHighBiased(eps), and the
// table's e * n for a targeted quantile (none for quantiles outside the table).

#include <quantile/combine.h>
#include <quantile/stream.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "docs/tree_kinds.h"

namespace {

const std::vector<double> measured{0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999};

const std::map<double, double>& table = tree_kinds::table;

// One target per measured quantile q with error min(q, 1 - q) / 10 (ten
// times the `quantile` tool's default error).
std::map<double, double> eachTargets() {
  std::map<double, double> t;
  for (double q : measured) t[q] = std::min(q, 1 - q) / 10;
  return t;
}

struct Kind {
  const char* name;
  std::function<quantile::Stream()> make;
  // The rank error allowed at q, as a fraction of n; 0 when none is promised.
  std::function<double(double q)> allowed;
  // For the biased kinds, the rank fraction their error is relative to: q
  // (low-biased) or 1 - q (high-biased); 0 for the targeted kinds.
  std::function<double(double q)> base;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k{
      {"low-biased(0.01)", [] { return quantile::NewLowBiased(0.01); },
       [](double q) { return 0.01 * q; }, [](double q) { return q; }},
      {"high-biased(0.01)", [] { return quantile::NewHighBiased(0.01); },
       [](double q) { return 0.01 * (1 - q); }, [](double q) { return 1 - q; }},
      {"targeted(table)", [] { return quantile::NewTargeted(table); },
       [](double q) { return table.count(q) ? table.at(q) : 0.0; }, [](double) { return 0.0; }},
      {"targeted(each q)", [] { return quantile::NewTargeted(eachTargets()); },
       [](double q) { return eachTargets().at(q); }, [](double) { return 0.0; }},
  };
  return k;
}

struct Distribution {
  const char* name;
  std::function<double(std::mt19937_64&)> draw;
};

const std::vector<Distribution>& distributions() {
  static const std::vector<Distribution> d{
      {"normal", [](std::mt19937_64& g) { return std::normal_distribution<double>()(g); }},
      {"uniform", [](std::mt19937_64& g) { return std::uniform_real_distribution<double>()(g); }},
      // Pareto with shape 1.5 (infinite variance): 1 / u^(1/1.5).
      {"pareto",
       [](std::mt19937_64& g) {
         return std::pow(1 - std::uniform_real_distribution<double>()(g), -1 / 1.5);
       }},
  };
  return d;
}

// The distance from the target rank q * n to the ranks v holds in `sorted`,
// as a fraction of n.
double rankError(const std::vector<double>& sorted, double v, double q) {
  const double n = static_cast<double>(sorted.size());
  const double lowest = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin() + 1;
  const double highest = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  // q * n without the rounding error of q's binary form (0.001 * 1e6 is not 1000).
  const double target = std::abs(q * n - std::round(q * n)) < 1e-6 ? std::round(q * n) : q * n;
  if (target < lowest) return (lowest - target) / n;
  if (target > highest) return (target - highest) / n;
  return 0;
}

struct Stat {
  double sum = 0;
  double max = 0;
  int count = 0;
  void add(double x) {
    sum += x;
    max = std::max(max, x);
    ++count;
  }
  double mean() const { return count ? sum / count : 0; }
};

std::int64_t parseCount(const char* text) {
  char* end;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || !(v >= 1) || v > 1e12) {
    std::fprintf(stderr, "quantile_measure: '%s' is not a count\n", text);
    std::exit(2);
  }
  return static_cast<std::int64_t>(v);
}

int accuracy(std::int64_t n, int seeds) {
  // (kind, distribution, q) -> absolute and relative error statistics
  std::map<std::tuple<int, int, double>, std::pair<Stat, Stat>> stats;
  std::vector<double> values(static_cast<std::size_t>(n));
  for (int d = 0; d < static_cast<int>(distributions().size()); ++d) {
    for (int seed = 1; seed <= seeds; ++seed) {
      std::mt19937_64 rng(static_cast<std::uint64_t>(seed) * 1000 + d);
      for (double& v : values) v = distributions()[d].draw(rng);
      std::vector<double> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      for (int k = 0; k < static_cast<int>(kinds().size()); ++k) {
        quantile::Stream s = kinds()[k].make();
        for (double v : values) s.Insert(v);
        for (double q : measured) {
          const double e = rankError(sorted, s.Query(q), q);
          const double allowed = kinds()[k].allowed(q);
          auto& [abs, rel] = stats[{k, d, q}];
          abs.add(e);
          rel.add(allowed > 0 ? e / allowed : 0);
        }
      }
    }
  }
  std::printf("# rank error over %d seeds of %lld values each\n", seeds, static_cast<long long>(n));
  std::printf("# abs: |rank error| / n; of_bound: abs / allowed; of_rank: abs / q (low-biased)\n");
  std::printf("# or abs / (1 - q) (high-biased), i.e. relative to the rank from that end\n");
  std::printf(
      "kind\tdistribution\tq\tallowed\tmean_abs\tmax_abs\tmean_of_bound\tmax_of_bound\t"
      "mean_of_rank\tmax_of_rank\n");
  for (const auto& [key, s] : stats) {
    const auto [k, d, q] = key;
    const double base = kinds()[k].base(q);
    std::printf("%s\t%s\t%g\t%g\t%.3g\t%.3g\t%.3g\t%.3g\t%.3g\t%.3g\n", kinds()[k].name,
                distributions()[d].name, q, kinds()[k].allowed(q), s.first.mean(), s.first.max,
                s.second.mean(), s.second.max, base > 0 ? s.first.mean() / base : 0,
                base > 0 ? s.first.max / base : 0);
  }
  return 0;
}

double nanosecondsSince(std::chrono::steady_clock::time_point start, double operations) {
  const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
  return d.count() / operations;
}

int size(std::int64_t n) {
  std::printf("# summary entries (Samples().size()) against stream length; sizeof(Stream) = %zu\n",
              sizeof(quantile::Stream));
  std::printf("kind\torder\tn\tentries\tbytes\tinsert_ns\tquery_ns\n");
  const char* orders[] = {"random", "ascending"};
  for (const Kind& kind : kinds()) {
    for (const char* order : orders) {
      const bool ascending = std::string_view(order) == "ascending";
      std::mt19937_64 rng(1);
      std::normal_distribution<double> normal;
      quantile::Stream s = kind.make();
      std::int64_t inserted = 0;
      // Checkpoints 1, 2, 5 times each power of ten from 1000 on: whole
      // multiples of the 500-value buffer, so the summary holds everything.
      for (std::int64_t decade = 1000; decade <= n; decade *= 10) {
        for (std::int64_t step : {1, 2, 5}) {
          const std::int64_t checkpoint = decade * step;
          if (checkpoint > n) break;
          const std::int64_t from = inserted;
          const auto start = std::chrono::steady_clock::now();
          for (; inserted < checkpoint; ++inserted) {
            s.Insert(ascending ? static_cast<double>(inserted) : normal(rng));
          }
          const double insertNs = nanosecondsSince(start, static_cast<double>(checkpoint - from));
          const std::size_t entries = s.Samples().size();
          constexpr int queries = 100'000;
          double sink = 0;
          const auto queryStart = std::chrono::steady_clock::now();
          for (int i = 0; i < queries; ++i) sink += s.Query((i % 999 + 1) / 1000.0);
          const double queryNs = nanosecondsSince(queryStart, queries);
          std::printf("%s\t%s\t%lld\t%zu\t%zu\t%.1f\t%.1f\n", kind.name, order,
                      static_cast<long long>(checkpoint), entries,
                      entries * sizeof(quantile::Sample), insertNs, sink == sink ? queryNs : 0);
        }
      }
    }
  }
  return 0;
}

int merge(int parts, std::int64_t n, int seeds) {
  std::printf("# %d streams of %lld values merged with Merge(other.Samples()) into the first,\n",
              parts, static_cast<long long>(n));
  std::printf("# against one stream of all %lld values, over %d seeds\n",
              static_cast<long long>(parts * n), seeds);
  std::printf(
      "kind\tsplit\tq\tallowed\tsingle_mean_abs\tsingle_max_abs\tmerged_mean_abs\t"
      "merged_max_abs\tsingle_entries\tmerged_entries\n");
  const char* splits[] = {"same", "shifted"};
  for (const char* split : splits) {
    // Same: every part draws from one normal distribution. Shifted: part i
    // draws from a normal distribution centred on i (machines that see
    // different ranges, as servers of different regions would).
    const bool shifted = std::string_view(split) == "shifted";
    std::map<std::pair<int, double>, std::pair<Stat, Stat>> stats;
    std::map<int, std::pair<Stat, Stat>> entries;
    for (int seed = 1; seed <= seeds; ++seed) {
      std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
      std::normal_distribution<double> normal;
      std::vector<double> values(static_cast<std::size_t>(parts * n));
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t part = i / static_cast<std::size_t>(n);
        values[i] = normal(rng) + (shifted ? static_cast<double>(part) : 0.0);
      }
      std::vector<double> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      for (int k = 0; k < static_cast<int>(kinds().size()); ++k) {
        quantile::Stream single = kinds()[k].make();
        for (double v : values) single.Insert(v);
        std::vector<quantile::Stream> machine;
        for (int p = 0; p < parts; ++p) {
          machine.push_back(kinds()[k].make());
          for (std::int64_t i = p * n; i < (p + 1) * n; ++i) {
            machine.back().Insert(values[static_cast<std::size_t>(i)]);
          }
        }
        quantile::Stream merged = machine[0];
        for (int p = 1; p < parts; ++p) {
          quantile::Samples samples = machine[p].Samples();
          merged.Merge(samples);
        }
        for (double q : measured) {
          auto& [a, b] = stats[{k, q}];
          a.add(rankError(sorted, single.Query(q), q));
          b.add(rankError(sorted, merged.Query(q), q));
        }
        entries[k].first.add(static_cast<double>(single.Samples().size()));
        entries[k].second.add(static_cast<double>(merged.Samples().size()));
      }
    }
    for (const auto& [key, s] : stats) {
      const auto [k, q] = key;
      std::printf("%s\t%s\t%g\t%g\t%.3g\t%.3g\t%.3g\t%.3g\t%.0f\t%.0f\n", kinds()[k].name, split, q,
                  kinds()[k].allowed(q), s.first.mean(), s.first.max, s.second.mean(), s.second.max,
                  entries[k].first.mean(), entries[k].second.mean());
    }
  }
  return 0;
}

using tree_kinds::nearestRankError;

// Combines `level` `fanIn` streams at a time into the next level until one
// is left; pairwise (fanIn 2, no size limit) through Merge(const Stream&),
// otherwise through Combine with `sizeLimit`.
quantile::Stream combineUp(std::vector<quantile::Stream> level, std::size_t fanIn, double sizeLimit,
                           int& depth) {
  depth = 0;
  if (fanIn == 0) {  // a chain: the first takes the others one at a time
    for (std::size_t i = 1; i < level.size(); ++i) {
      static_cast<void>(level[0].Merge(level[i]));
      ++depth;
    }
    return std::move(level[0]);
  }
  while (level.size() > 1) {
    std::vector<quantile::Stream> next;
    for (std::size_t i = 0; i < level.size(); i += fanIn) {
      if (fanIn == 2 && sizeLimit == 0) {
        if (i + 1 < level.size()) static_cast<void>(level[i].Merge(level[i + 1]));
        next.push_back(std::move(level[i]));
      } else {
        std::vector<quantile::Stream*> group;
        for (std::size_t j = i; j < std::min(i + fanIn, level.size()); ++j)
          group.push_back(&level[j]);
        next.push_back(*quantile::Combine(group, quantile::CombineOptions{sizeLimit}));
      }
    }
    level = std::move(next);
    ++depth;
  }
  return std::move(level[0]);
}

int tree(std::int64_t n, int shards, int seeds) {
  std::printf("# %lld normal values in %d shards (random: shard i gets every value whose\n",
              static_cast<long long>(n), shards);
  std::printf("# position is i mod shards; range: shard i the i-th slice of the sorted\n");
  std::printf("# values), combined up a tree; worst nearest-rank error of QueryWithRanks over\n");
  std::printf("# q = 0.001 ... 0.999 as a multiple of the allowed error (half the bound), and\n");
  std::printf("# the root's entries against one stream fed everything; %d seeds\n", seeds);
  std::printf(
      "kind\tsplit\tcombiner\tdepth\tworst_of_bound\tworst_q\tworst_excl_0.001\t"
      "entries\tsingle_entries\tentries_ratio\n");
  for (const tree_kinds::Kind& kind : tree_kinds::kinds()) {
    for (const char* split : {"random", "range"}) {
      for (const auto& [fanIn, sizeLimit] :
           {std::pair<std::size_t, double>{0, 0}, {2, 0}, {16, 0}, {2, 3}, {16, 3}}) {
        Stat worst, worstInner, entries, single;
        double worstQ = 0;
        int depth = 0;
        for (int seed = 1; seed <= seeds; ++seed) {
          std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
          std::normal_distribution<double> normal;
          std::vector<double> values(static_cast<std::size_t>(n));
          for (double& v : values) v = normal(rng);
          std::vector<double> sorted = values;
          std::sort(sorted.begin(), sorted.end());
          const bool range = std::string_view(split) == "range";
          const std::vector<double>& source = range ? sorted : values;
          std::vector<quantile::Stream> parts;
          for (int p = 0; p < shards; ++p) parts.push_back(kind.make({}));
          const std::size_t slice = (values.size() + shards - 1) / shards;
          for (std::size_t i = 0; i < source.size(); ++i) {
            parts[range ? i / slice : i % shards].Insert(source[i]);
          }
          quantile::Stream root = combineUp(std::move(parts), fanIn, sizeLimit, depth);
          quantile::Stream whole = kind.make({});
          for (double v : values) whole.Insert(v);
          for (double q : measured) {
            const double rel =
                nearestRankError(sorted, root.QueryWithRanks(q).Value, q) / kind.allowed(q);
            if (rel > worst.max) worstQ = q;
            worst.add(rel);
            if (q != 0.001) worstInner.add(rel);
          }
          entries.add(static_cast<double>(root.Samples().size()));
          single.add(static_cast<double>(whole.Samples().size()));
        }
        std::printf("%s\t%s\t%s\t%d\t%.3f\t%g\t%.3f\t%.0f\t%.0f\t%.2f\n", kind.name, split,
                    (std::string(fanIn == 0   ? "chain"
                                 : fanIn == 2 ? "pairs"
                                              : "16s") +
                     (sizeLimit > 0 ? ", size limit 3" : ""))
                        .c_str(),
                    depth, worst.max, worstQ, worstInner.max, entries.mean(), single.mean(),
                    entries.mean() / single.mean());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

// n standard normal values, drawn beforehand (seed 1) so that timing them
// costs no drawing.
std::vector<double> normalValues(std::int64_t n) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  std::vector<double> out(static_cast<std::size_t>(n));
  for (double& v : out) v = normal(rng);
  return out;
}

int ascending(std::int64_t n) {
  std::printf("# ns per Insert of %lld normal values (drawn beforehand) and of 0, 1, 2, ...\n",
              static_cast<long long>(n));
  std::printf("kind\trandom_ns\tascending_ns\tascending_over_random\n");
  const std::vector<double> random = normalValues(n);
  for (const char* side : {"low", "high"}) {
    for (const double eps : {0.01, 0.001, 0.0001}) {
      const bool low = std::string_view(side) == "low";
      double ns[2];
      for (int order = 0; order < 2; ++order) {
        quantile::Stream s = low ? quantile::NewLowBiased(eps) : quantile::NewHighBiased(eps);
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < n; ++i) {
          s.Insert(order == 0 ? random[static_cast<std::size_t>(i)] : static_cast<double>(i));
        }
        ns[order] = nanosecondsSince(start, static_cast<double>(n));
      }
      std::printf("%s-biased(%g)\t%.1f\t%.1f\t%.2f\n", side, eps, ns[0], ns[1], ns[1] / ns[0]);
    }
  }
  return 0;
}

int epsilons(std::int64_t n) {
  std::printf(
      "# summary entries after %lld normal values; targeted: {0.5: 5e, 0.9: e, 0.99: e/10}\n",
      static_cast<long long>(n));
  std::printf("e\tlow_biased\thigh_biased\ttargeted\n");
  const std::vector<double> values = normalValues(n);
  for (const double e : {0.02, 0.01, 0.005, 0.001}) {
    quantile::Stream low = quantile::NewLowBiased(e);
    quantile::Stream high = quantile::NewHighBiased(e);
    quantile::Stream targeted = quantile::NewTargeted({{0.5, 5 * e}, {0.9, e}, {0.99, e / 10}});
    for (quantile::Stream* s : {&low, &high, &targeted}) s->InsertMany(values);
    std::printf("%g\t%zu\t%zu\t%zu\n", e, low.Samples().size(), high.Samples().size(),
                targeted.Samples().size());
  }
  return 0;
}

// The default rule's form, max(min(q, 1 - q), 0.0002) / d, at q = 0.5, 0.9,
// 0.99 and 0.999 in one targeted stream as every surface builds it, for
// divisors d around the rule's: the cost of a value and the entries, with
// each batch. Tighter than where the cost stops growing costs memory only.
int rule(std::int64_t n) {
  std::printf("# %lld normal values through InsertMany, then the four answers; targets\n",
              static_cast<long long>(n));
  std::printf("# {q: max(min(q, 1 - q), 0.0002) / d} for q = 0.5, 0.9, 0.99, 0.999 (the rule:\n");
  std::printf("# d = %g); least of three runs\n", quantile::kDefaultErrorDivisor);
  std::printf("divisor\tbatch\tentries\tinsert_ns\n");
  const std::vector<double> values = normalValues(n);
  for (const double divisor : {100.0, 200.0, 500.0, 1000.0, 2000.0}) {
    std::map<double, double> targets;
    for (const double q : {0.5, 0.9, 0.99, 0.999})
      targets[q] = std::max(std::min(q, 1 - q), quantile::kDefaultTailFloor) / divisor;
    for (const quantile::Batch batch : {quantile::Batch::kGrowing, quantile::Batch::kFixed}) {
      double best = 1e300;
      std::size_t entries = 0;
      for (int run = 0; run < 3; ++run) {
        quantile::Stream s = quantile::NewTargeted(targets, {batch});
        const auto start = std::chrono::steady_clock::now();
        s.InsertMany(values);
        for (const double q : {0.5, 0.9, 0.99, 0.999}) static_cast<void>(s.QueryWithRanks(q));
        best = std::min(best, nanosecondsSince(start, static_cast<double>(n)));
        entries = s.Size();
      }
      std::printf("%g\t%s\t%zu\t%.1f\n", divisor,
                  batch == quantile::Batch::kGrowing ? "growing" : "fixed", entries, best);
      std::fflush(stdout);
    }
  }
  return 0;
}

// Query answers near rank q * n; QueryWithRanks answers the nearest rank
// max(ceil(q * n), 1), whose ranks carry the proof. Both are measured against
// eps times the rank distance from the accurate end of that target.
int grid(std::int64_t n, int seeds) {
  std::printf("# largest rank error / bound over q = i / 10000, %d seeds of %lld normal values,\n",
              seeds, static_cast<long long>(n));
  std::printf("# where the bound is 10 ranks or more\n");
  std::printf("kind\tquery_of_bound\tat_q\twith_ranks_of_bound\tat_q\n");
  const double count = static_cast<double>(n);
  for (const char* side : {"low", "high"}) {
    for (const double eps : {0.01, 0.001, 0.0001}) {
      const bool low = std::string_view(side) == "low";
      double worst[2] = {0, 0};
      double worstQ[2] = {0, 0};
      for (int seed = 1; seed <= seeds; ++seed) {
        std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
        std::normal_distribution<double> normal;
        std::vector<double> values(static_cast<std::size_t>(n));
        for (double& v : values) v = normal(rng);
        quantile::Stream s = low ? quantile::NewLowBiased(eps) : quantile::NewHighBiased(eps);
        s.InsertMany(values);
        std::sort(values.begin(), values.end());
        for (int i = 1; i < 10000; ++i) {
          const double q = i / 10000.0;
          const double nearest = std::max(std::ceil(q * count - 1e-6), 1.0);
          const double answers[2] = {s.Query(q), s.QueryWithRanks(q).Value};
          const double targets[2] = {q, nearest / count};
          for (int a = 0; a < 2; ++a) {
            const double t = targets[a] * count;
            const double bound = eps * (low ? t : count - t);
            if (bound < 10) continue;
            const double e = rankError(values, answers[a], targets[a]) * count / bound;
            if (e > worst[a]) {
              worst[a] = e;
              worstQ[a] = q;
            }
          }
        }
      }
      std::printf("%s-biased(%g)\t%.3f\t%g\t%.3f\t%g\n", side, eps, worst[0], worstQ[0], worst[1],
                  worstQ[1]);
    }
  }
  return 0;
}

// For each flush (every 500 inserts, read through Samples()), the old list's
// entries are split into blocks of B; a block is touched when an inserted
// value lands inside it (before one of its entries) or one of its entries is
// no longer in the new list with the same value, width and delta (it folded,
// or took a fold, or its delta was raised). The share of old entries in
// touched blocks, over the flushes of the last half of the stream, is what a
// flush that walks only touched blocks would still walk.
int blocks(std::int64_t n) {
  constexpr std::size_t kFlush = 500;
  const std::size_t sizes[] = {8, 16, 32, 64, 128, 256};
  std::printf("# share of entries in touched blocks per flush, last half of %lld values\n",
              static_cast<long long>(n));
  std::printf("kind\torder\tentries");
  for (std::size_t b : sizes) std::printf("\tB%zu", b);
  std::printf("\n");
  const std::vector<double> random = normalValues(n);
  for (const char* side : {"low", "high"}) {
    for (const char* order : {"random", "ascending"}) {
      const bool ascending = std::string_view(order) == "ascending";
      quantile::Stream s = std::string_view(side) == "low" ? quantile::NewLowBiased(0.0001)
                                                           : quantile::NewHighBiased(0.0001);
      std::vector<double> touchedShare(std::size(sizes), 0);
      std::size_t flushes = 0;
      quantile::Samples before;
      std::vector<double> incoming;
      for (std::int64_t i = 0; i < n; ++i) {
        const double v = ascending ? static_cast<double>(i) : random[static_cast<std::size_t>(i)];
        s.Insert(v);
        incoming.push_back(v);
        if (incoming.size() < kFlush) continue;
        quantile::Samples after = s.Samples();
        if (i >= n / 2 && !before.empty()) {
          // Old entries still present unchanged, matched in value order.
          std::vector<bool> touched(before.size(), false);
          std::size_t a = 0;
          for (std::size_t j = 0; j < before.size(); ++j) {
            const quantile::Sample& e = before[j];
            while (a < after.size() && after[a].Value < e.Value) ++a;
            bool same = false;
            for (std::size_t k = a; k < after.size() && after[k].Value == e.Value; ++k) {
              if (after[k].Width == e.Width && after[k].Delta == e.Delta) same = true;
            }
            touched[j] = !same;
          }
          for (double x : incoming) {
            const auto at =
                std::upper_bound(before.begin(), before.end(), x,
                                 [](double y, const quantile::Sample& e) { return y < e.Value; });
            const std::size_t j = static_cast<std::size_t>(at - before.begin());
            touched[std::min(j, before.size() - 1)] = true;
          }
          for (std::size_t k = 0; k < std::size(sizes); ++k) {
            std::size_t walked = 0;
            for (std::size_t lo = 0; lo < before.size(); lo += sizes[k]) {
              const std::size_t hi = std::min(lo + sizes[k], before.size());
              if (std::any_of(touched.begin() + static_cast<std::ptrdiff_t>(lo),
                              touched.begin() + static_cast<std::ptrdiff_t>(hi),
                              [](bool t) { return t; })) {
                walked += hi - lo;
              }
            }
            touchedShare[k] += static_cast<double>(walked) / static_cast<double>(before.size());
          }
          ++flushes;
        }
        before = std::move(after);
        incoming.clear();
      }
      std::printf("%s-biased(0.0001)\t%s\t%zu", side, order, before.size());
      for (double t : touchedShare) std::printf("\t%.3f", t / static_cast<double>(flushes));
      std::printf("\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "accuracy" && argc == 4) {
    return accuracy(parseCount(argv[2]), static_cast<int>(parseCount(argv[3])));
  }
  if (mode == "size" && argc == 3) return size(parseCount(argv[2]));
  if (mode == "merge" && argc == 5) {
    return merge(static_cast<int>(parseCount(argv[2])), parseCount(argv[3]),
                 static_cast<int>(parseCount(argv[4])));
  }
  if (mode == "ascending" && argc == 3) return ascending(parseCount(argv[2]));
  if (mode == "blocks" && argc == 3) return blocks(parseCount(argv[2]));
  if (mode == "epsilons" && argc == 3) return epsilons(parseCount(argv[2]));
  if (mode == "rule" && argc == 3) return rule(parseCount(argv[2]));
  if (mode == "grid" && argc == 4) {
    return grid(parseCount(argv[2]), static_cast<int>(parseCount(argv[3])));
  }
  if (mode == "tree" && argc == 5) {
    return tree(parseCount(argv[2]), static_cast<int>(parseCount(argv[3])),
                static_cast<int>(parseCount(argv[4])));
  }
  std::fprintf(
      stderr,
      "usage: quantile_measure accuracy N SEEDS | size N | merge PARTS N SEEDS | "
      "ascending N | blocks N | epsilons N | rule N | grid N SEEDS | tree N SHARDS SEEDS\n");
  return 2;
}
