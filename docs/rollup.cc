// quantile_rollup: how much headroom the parts of a rollup need, and how
// tight a size limit its combinations may take, for the rollup to keep the
// promise at every depth.
//
//   quantile_rollup N SHARDS [HEADROOM,... [LIMIT,...]]
//
// N normal values (seed 1) in SHARDS shards, either "random" (shard i takes
// every value whose position is i mod SHARDS, so every shard sees the whole
// distribution) or "range" (shard i the i-th slice of the sorted values).
// Each shard is a stream with a growing batch and the headroom asked; the
// shards are combined up a tree, in pairs and 16 at a time, or in a chain
// (the result so far takes the next 15 shards at a time), each node
// `quantile::Combine` with `CombineOptions{LIMIT}` (0: no limit). For each
// kind, split, tree, headroom and limit it prints:
//   worst_of_bound  the largest rank error of the root's QueryWithRanks over
//                   q = 0.001, 0.002, ..., 0.999, as a multiple of the error
//                   the promise allows there (half its bound: eps * q * n,
//                   eps * (1 - q) * n, e * n at a target);
//   worst_node      the largest ratio, over every node of the tree (the
//                   shards included), of its entries to those of one stream
//                   without headroom fed every value below it;
//   insert_ratio    the shards' insert time against the same shards built
//                   without headroom, in this run (the least of three
//                   builds each).
// Defaults: headroom 1,1.5,2,3 and limits 0,2,3,4.
//
//   quantile_rollup insert N HEADROOM
//
// The parts' insert cost with and without the headroom (see insertCost).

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
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "docs/tree_kinds.h"

namespace {

using tree_kinds::Kind;
using tree_kinds::kinds;
using tree_kinds::nearestRankError;

std::vector<double> parseList(const char* text) {
  std::vector<double> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::strtod(item.c_str(), nullptr));
  return out;
}

// The shards, one stream each, fed from `source` by `shardOf`; the least
// insert time of three builds, in seconds, goes to `seconds`.
std::vector<quantile::Stream> buildShards(const Kind& kind, const quantile::StreamOptions& options,
                                          const std::vector<double>& source,
                                          const std::vector<int>& shardOf, int shards,
                                          double& seconds) {
  std::vector<quantile::Stream> parts;
  seconds = 1e300;
  for (int round = 0; round < 3; ++round) {
    parts.clear();
    for (int p = 0; p < shards; ++p) parts.push_back(kind.make(options));
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < source.size(); ++i) parts[shardOf[i]].Insert(source[i]);
    seconds = std::min(
        seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return parts;
}

// The entries of one stream without headroom fed every value below each
// node: [level][node], node j of level l standing for shards
// [j * fanIn^l, (j + 1) * fanIn^l).
std::vector<std::vector<double>> singleEntries(const Kind& kind, const std::vector<double>& source,
                                               const std::vector<int>& shardOf, int shards,
                                               int fanIn) {
  std::vector<std::vector<double>> out;
  for (int span = 1;; span *= fanIn) {
    const int nodes = (shards + span - 1) / span;
    std::vector<quantile::Stream> streams;
    for (int j = 0; j < nodes; ++j) streams.push_back(kind.make({quantile::Batch::kGrowing}));
    for (std::size_t i = 0; i < source.size(); ++i) streams[shardOf[i] / span].Insert(source[i]);
    std::vector<double> level;
    for (auto& s : streams) level.push_back(static_cast<double>(s.Samples().size()));
    out.push_back(std::move(level));
    if (nodes == 1) break;
  }
  return out;
}

// Combines the shards up the tree; returns the root, and sets `worstNode`
// to the largest ratio of a node's entries to `single`'s.
quantile::Stream combineUp(std::vector<quantile::Stream> level, int fanIn, double limit,
                           const std::vector<std::vector<double>>& single, double& worstNode) {
  worstNode = 0;
  for (std::size_t depth = 0;; ++depth) {
    for (std::size_t j = 0; j < level.size(); ++j) {
      worstNode =
          std::max(worstNode, static_cast<double>(level[j].Samples().size()) / single[depth][j]);
    }
    if (level.size() == 1) return std::move(level[0]);
    std::vector<quantile::Stream> next;
    for (std::size_t i = 0; i < level.size(); i += fanIn) {
      std::vector<quantile::Stream*> group;
      for (std::size_t j = i; j < std::min(i + fanIn, level.size()); ++j)
        group.push_back(&level[j]);
      next.push_back(*quantile::Combine(group, quantile::CombineOptions{limit}));
    }
    level = std::move(next);
  }
}

// A chain, as the tool's segments and a SQL aggregate over stored
// summaries combine: the result so far takes the next 15 shards at a time.
// The shards that step t's result stands for are [0, 1 + 15 t).
constexpr int kChainStep = 15;

// The entries of one stream without headroom fed the shards of each step's
// result (the first shard alone at step 0).
std::vector<double> singleChain(const Kind& kind, const std::vector<double>& source,
                                const std::vector<int>& shardOf, int shards) {
  std::vector<double> out;
  for (int end = 1;; end = std::min(end + kChainStep, shards)) {
    quantile::Stream s = kind.make({quantile::Batch::kGrowing});
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (shardOf[i] < end) s.Insert(source[i]);
    }
    out.push_back(static_cast<double>(s.Samples().size()));
    if (end == shards) break;
  }
  return out;
}

quantile::Stream combineChain(std::vector<quantile::Stream> parts, double limit,
                              const std::vector<double>& single, double& worstNode) {
  worstNode = 0;
  for (std::size_t j = 0; j < parts.size(); ++j) {
    // A shard is the node of step 0 for the first, and a leaf for the rest.
    worstNode = std::max(worstNode, static_cast<double>(parts[j].Samples().size()) / single[0]);
  }
  quantile::Stream result = std::move(parts[0]);
  std::size_t step = 0;
  for (std::size_t i = 1; i < parts.size(); i += kChainStep) {
    std::vector<quantile::Stream*> group{&result};
    for (std::size_t j = i; j < std::min(i + kChainStep, parts.size()); ++j)
      group.push_back(&parts[j]);
    result = *quantile::Combine(group, quantile::CombineOptions{limit});
    ++step;
    worstNode = std::max(worstNode, static_cast<double>(result.Samples().size()) / single[step]);
  }
  return result;
}

int rollup(std::int64_t n, int shards, const std::vector<double>& headrooms,
           const std::vector<double>& limits) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  std::vector<double> values(static_cast<std::size_t>(n));
  for (double& v : values) v = normal(rng);
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  std::printf("# %lld normal values in %d shards, growing batch; see the header of rollup.cc\n",
              static_cast<long long>(n), shards);
  std::printf(
      "kind\tsplit\ttree\tdepth\theadroom\tlimit\tworst_of_bound\tworst_q\tworst_node\t"
      "root_entries\tinsert_ratio\n");
  for (const Kind& kind : kinds()) {
    for (const bool range : {false, true}) {
      const std::vector<double>& source = range ? sorted : values;
      std::vector<int> shardOf(source.size());
      const std::size_t slice = (source.size() + shards - 1) / shards;
      for (std::size_t i = 0; i < source.size(); ++i)
        shardOf[i] = static_cast<int>(range ? i / slice : i % shards);
      double baseSeconds = 0;
      buildShards(kind, {quantile::Batch::kGrowing}, source, shardOf, shards, baseSeconds);
      for (const int fanIn : {2, 16, 0}) {
        // fanIn 0: the chain.
        const auto single =
            fanIn == 0
                ? std::vector<std::vector<double>>{singleChain(kind, source, shardOf, shards)}
                : singleEntries(kind, source, shardOf, shards, fanIn);
        const std::size_t depth = fanIn == 0 ? single[0].size() - 1 : single.size() - 1;
        for (const double h : headrooms) {
          double seconds = 0;
          const std::vector<quantile::Stream> parts =
              buildShards(kind, {quantile::Batch::kGrowing, h}, source, shardOf, shards, seconds);
          for (const double limit : limits) {
            double worstNode = 0;
            quantile::Stream root = fanIn == 0 ? combineChain(parts, limit, single[0], worstNode)
                                               : combineUp(parts, fanIn, limit, single, worstNode);
            double worst = 0;
            double worstQ = 0;
            for (int k = 1; k <= 999; ++k) {
              const double q = k / 1000.0;
              const double rel =
                  nearestRankError(sorted, root.QueryWithRanks(q).Value, q) / kind.allowed(q);
              if (rel > worst) {
                worst = rel;
                worstQ = q;
              }
            }
            std::printf("%s\t%s\t%s\t%zu\t%g\t%g\t%.3f\t%g\t%.2f\t%zu\t%.2f\n", kind.name,
                        range ? "range" : "random",
                        fanIn == 2   ? "pairs"
                        : fanIn == 0 ? "chain16"
                                     : "16s",
                        depth, h, limit, worst, worstQ, worstNode, root.Samples().size(),
                        seconds / baseSeconds);
            std::fflush(stdout);
          }
        }
      }
    }
  }
  return 0;
}

// The insert cost of parts with headroom `h` against parts without, N
// normal values dealt round-robin to 16 and to 256 shards: the least of five
// interleaved builds each.
int insertCost(std::int64_t n, double h) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  std::vector<double> values(static_cast<std::size_t>(n));
  for (double& v : values) v = normal(rng);
  std::printf(
      "# %lld normal values dealt round-robin to the shards; least of 5 interleaved builds\n",
      static_cast<long long>(n));
  std::printf("kind\tshards\tns_without\tns_with_headroom_%g\tratio\n", h);
  for (const int shards : {16, 256}) {
    std::vector<int> shardOf(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) shardOf[i] = static_cast<int>(i % shards);
    for (const Kind& kind : kinds()) {
      double best[2] = {1e300, 1e300};
      for (int round = 0; round < 5; ++round) {
        for (int with = 0; with < 2; ++with) {
          double seconds = 0;
          buildShards(kind, {quantile::Batch::kGrowing, with ? h : 1.0}, values, shardOf, shards,
                      seconds);
          best[with] = std::min(best[with], seconds);
        }
      }
      const double perValue = 1e9 / static_cast<double>(values.size());
      std::printf("%s\t%d\t%.1f\t%.1f\t%.2f\n", kind.name, shards, best[0] * perValue,
                  best[1] * perValue, best[1] / best[0]);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "insert") {
    const long long n = std::strtoll(argv[2], nullptr, 10);
    if (n < 1) {
      std::fprintf(stderr, "quantile_rollup: N must be positive\n");
      return 2;
    }
    return insertCost(n, std::strtod(argv[3], nullptr));
  }
  if (argc < 3 || argc > 5) {
    std::fprintf(
        stderr, "usage: quantile_rollup N SHARDS [HEADROOM,... [LIMIT,...]] | insert N HEADROOM\n");
    return 2;
  }
  const long long n = std::strtoll(argv[1], nullptr, 10);
  const long long shards = std::strtoll(argv[2], nullptr, 10);
  if (n < 1 || shards < 1 || shards > 65536) {
    std::fprintf(stderr, "quantile_rollup: N and SHARDS must be positive (SHARDS at most 65536)\n");
    return 2;
  }
  const std::vector<double> headrooms =
      argc > 3 ? parseList(argv[3]) : std::vector{1.0, 1.5, 2.0, 3.0};
  const std::vector<double> limits =
      argc > 4 ? parseList(argv[4]) : std::vector{0.0, 2.0, 3.0, 4.0};
  return rollup(n, static_cast<int>(shards), headrooms, limits);
}
