// quantile: several streams of one bound combined into one stream, keeping
// each entry's width and widening its rank range by the others'. This is the
// rule behind quantile::Combine (which compresses the result); the
// concurrent and windowed streams combine their stripes and slices with it
// too, without compressing the copies they answer from.

#ifndef QUANTILE_INTERNAL_COMBINE_H_
#define QUANTILE_INTERNAL_COMBINE_H_

#include <span>

#include "quantile/stream.h"

namespace quantile {
namespace internal {

// A stream that stands for all of `streams` (same bound) at once, with no
// more rank uncertainty than they carry together: the entries of all of
// them in one ascending list (equal values in the order of the streams),
// each keeping its width, its delta widened to the rank uncertainty every
// other stream has at that value. For the low- and high-biased bounds, whose
// allowed error is linear in the rank, the result keeps the bound; a
// targeted bound is kept when the streams saw alike values (and may grow up
// to about one and a quarter times otherwise, measured). One non-empty stream
// gives a copy of it; fewer than 500 values all pending give a stream that
// answers exactly. Flushes the streams (see Stream::Samples). O(M log k) for
// M entries in k non-empty streams. With `compress`, each entry folds into
// the next as it comes where the bound allows (and inside runs of equal
// values); otherwise every entry is kept until new values are merged in.
// The result is built with `options`.
//
// Growing streams (every one of `streams` with a growing batch) combined
// with `compress` are read as they stand, not flushed: each one's entries and
// its pending values, sorted, are combined as two lists, and the streams are
// not changed. Otherwise each stream is flushed first.
//
// `path`: kFastWhereItApplies lets the compressing sweep of a low- or
// high-biased bound take a shorter way to each fold decision where the
// widths and deltas are whole (see FastFold in combine.cc); it gives the
// same entries, bit for bit, as kGeneral, which always takes the general
// one (for the tests that prove it).
// REQUIRES: every stream has the bound `bound`.
enum class SweepPath { kFastWhereItApplies, kGeneral };
Stream CombineStreams(const BoundParameters& bound, const StreamOptions& options,
                      std::span<Stream* const> streams, bool compress,
                      SweepPath path = SweepPath::kFastWhereItApplies);

// The same rule for two entry lists: a summary's (`old`, of total
// `oldTotal`, `oldExact` when its widths are whole and summed exactly) and
// a list of samples taken as another summary's entries (ascending by value,
// each of its own Width and a Delta of at least 0), compressed as they
// come. Equal values: the old list's first. The state holds the combined
// entries and total, and no pending values.
struct StreamState;
StreamState CombineEntries(const BoundParameters& bound, std::span<const Sample> old,
                           double oldTotal, bool oldExact, std::span<const Sample> incoming,
                           SweepPath path = SweepPath::kFastWhereItApplies);

}  // namespace internal
}  // namespace quantile

#endif  // QUANTILE_INTERNAL_COMBINE_H_
