// quantile::Combine: many streams of one error bound summarised as one, with
// the bound kept, as a database, a cluster or a rollup combines partial
// summaries.
//
//   #include <quantile/combine.h>
//
//   std::optional<quantile::Stream> both = quantile::Combine({a, b});
//
//   std::vector<quantile::Stream> parts = ...;   // one per shard, same bound
//   std::string why;
//   std::optional<quantile::Stream> all = quantile::Combine(parts, &why);
//   if (all) p99 = all->QueryWithRanks(0.99).Value;
//   else std::cerr << why << "\n";  // e.g. which bounds differ

#ifndef QUANTILE_COMBINE_H_
#define QUANTILE_COMBINE_H_

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quantile/stream.h"

namespace quantile {

// A stream that stands for every value of `streams` at once, or nothing when
// their bounds (`Stream::Bound()`) differ, or when `streams` is empty or
// holds only null pointers (null pointers are skipped).
//
// Guarantee: every entry keeps its width, and its rank range is widened by
// the range the other streams leave open at its value, so no rank the
// result reports is narrower than the parts know it to be; the compression
// after it folds an entry only where its width and widened range stay within
// the bound at its rank. `QueryWithRanks` intervals stay true after any
// number of combinations. The low- and high-biased bounds are kept however
// deep a tree of combinations the result is built by: the answer for rank k
// stays within about half the bound at k. A targeted bound is kept where the
// parts saw alike values; where they saw different ranges of values (shards
// by time of ordered data, say), a part's entries near a rank where the
// whole's bound is tight were compressed under the part's looser one, and
// answers there may miss the bound (up to 1.24 times, measured), with
// intervals wide enough to say so. The price is size: the parts' ranges already
// fill most of the bound, so a combination of parts that saw similar values
// keeps more entries than one stream fed everything (docs/accuracy.md has
// the measured sizes by depth); parts that saw different ranges of values
// combine to about one stream's size.
//
// One stream gives a copy of it; a stream listed twice counts twice. Values
// still pending in the parts count exactly: when all of them together are
// fewer than 500 and none has flushed, the result holds them as values and
// answers exactly. Flushes each stream's pending values (which changes no
// answer), except when every stream has a growing batch: their entries and
// sorted pending values are then combined as they stand. O(M log k) for M
// entries and pending values in k streams, plus one compression pass.
// Thread-compatible: no stream may change while it is combined.
std::optional<Stream> Combine(std::span<Stream* const> streams);

// How Combine may trade accuracy for size.
struct CombineOptions {
  // 0 (the default): the bound is kept, whatever the size. Otherwise the
  // result holds at most about `SizeLimit` times the entries the bound
  // needs for the combined count (the entries a summary of that many values
  // needs at least, each standing for as many ranks as the bound allows):
  // where keeping the bound would leave more, compression folds past it, by
  // the least factor that fits the limit. The answers' rank intervals stay
  // true and grow to say so, and the rank error may then exceed the bound
  // (docs/accuracy.md has the measured error and size by depth).
  // REQUIRES: SizeLimit is 0 or at least 1 (smaller values are taken as 1).
  double SizeLimit = 0;
};

// Combine, trading accuracy for size as `options` says.
std::optional<Stream> Combine(std::span<Stream* const> streams, const CombineOptions& options);

// The same, saying why it refused: when it returns nothing and `error` is
// given, sets it to which stream's bound differs from the first's, e.g.
// "stream 2 has bound high_biased(0.01), stream 0 low_biased(0.01): only
// streams of one bound combine", or that there is no stream to combine.
// Positions count from 0 in the list as given (null pointers included).
std::optional<Stream> Combine(std::span<Stream* const> streams, const CombineOptions& options,
                              std::string* error);
// The streams as callers hold them: Combine({a, b}), or a vector of streams.
std::optional<Stream> Combine(std::initializer_list<std::reference_wrapper<Stream>> streams,
                              const CombineOptions& options = {}, std::string* error = nullptr);
std::optional<Stream> Combine(std::vector<Stream>& streams, std::string* error = nullptr);
std::optional<Stream> Combine(std::vector<Stream>& streams, const CombineOptions& options,
                              std::string* error = nullptr);

// The rollup recipe, for trees of combinations of any depth and fan-in:
// build every part with headroom kRollupHeadroom and a growing batch,
//
//   quantile::NewHighBiased(0.01, {quantile::Batch::kGrowing, quantile::kRollupHeadroom})
//
// and combine at every level with CombineOptions{kRollupSizeLimit}. The
// parts then answer within half the bound, and every level spends some of
// the room left on folding past it to stay within the size limit. Measured
// on 4 * 10^6 normal values over 16 and 256 shards that each see the whole
// distribution or a slice of it, trees of pairs to depth 8 and of 16 at a
// time to depth 2, every kind (docs/accuracy.md, "Rollups"): the root's
// worst rank error at most 0.99 times the bound's, every node at most 2.7
// times the entries of one stream fed everything below it. The parts cost
// more to build than without headroom (the figures are there too).
inline constexpr double kRollupHeadroom = 2;
inline constexpr double kRollupSizeLimit = 4;

}  // namespace quantile

#endif  // QUANTILE_COMBINE_H_
