// Internals of the quantile library: a stream's whole state as plain data,
// for the serialized form. Not for use outside quantile/ and the unit tests.
//
// exportState and importState are exact inverses: a stream rebuilt from the
// state of another gives the same answers, samples, count and later states as
// the original under every sequence of operations.

#ifndef QUANTILE_INTERNAL_STREAM_STATE_H_
#define QUANTILE_INTERNAL_STREAM_STATE_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quantile/stream.h"

namespace quantile::internal {

struct StreamState {
  // The error bound, in the canonical form Stream::Bound() reports.
  BoundParameters bound;
  // The summary: its running total of widths and its entries, ascending.
  double total = 0;
  EntryList entries;
  // Whether every width merged since the last reset was a whole number.
  bool wholeWidths = true;
  // Whether a compression pass now would change nothing (and is skipped).
  bool compressed = true;
  // Entries [0, cleanPrefix) were left by the last compression pass and not
  // touched since (0 when not known).
  std::size_t cleanPrefix = 0;
  // The values inserted and not yet merged, in buffer order; fewer than the
  // state's batch (batchOfState).
  std::vector<double> pending;
  // Whether `pending` is known to be in sorted order.
  bool pendingSorted = true;
  // The stream's options (its batch).
  StreamOptions options;

  friend bool operator==(const StreamState&, const StreamState&) = default;
};

// The state of `s`. Does not flush or otherwise change `s`.
StreamState exportState(const Stream& s);

// The same state without copying the entries and pending values: the spans
// are valid while `s` lives and is not changed (and, for a stream whose
// entries are packed at rest, while the view lives: it then holds them
// unpacked, so it moves but does not copy).
struct StreamStateView {
  BoundParameters bound;
  double total;
  std::span<const Sample> entries;
  bool wholeWidths;
  bool compressed;
  std::size_t cleanPrefix;
  std::span<const double> pending;
  bool pendingSorted;
  StreamOptions options;
  // The entries unpacked, when they are packed.
  quantile::Samples unpacked;

  StreamStateView() = default;
  StreamStateView(StreamStateView&&) = default;
  StreamStateView& operator=(StreamStateView&&) = default;
  StreamStateView(const StreamStateView&) = delete;
  StreamStateView& operator=(const StreamStateView&) = delete;
};
StreamStateView viewState(const Stream& s);

// What Stream::Samples would copy, read in place instead (the spans are
// valid while `s` lives and is not changed). After the stream's first flush:
// its entries, once its pending values are merged in as Samples merges
// them. Before it: no entries, and the pending values, sorted as a query
// sorts them (Samples would give them in insertion order as {v, 1, 0}).
// `exactWidths`: every width is whole and the total below 2^53, so that
// every partial sum of the widths is exact in any order.
struct SettledEntries {
  std::span<const Sample> entries;
  std::span<const double> pending;
  bool exactWidths;
};
SettledEntries settleEntries(Stream& s);

// One compression pass over `s`'s summary with the bound widened: each
// fold's need is multiplied by `scale` (at most 1) before the bound decides
// it, by the fold rule of the summary's own walks. Every rank range stays
// true. For size limits that fold past the bound.
void foldWidened(Stream& s, double scale);

// How many pending values make a stream of this bound, options, total and
// number of entries flush (internal::batchLimit).
std::size_t batchOfState(const BoundParameters& bound, const StreamOptions& options, double total,
                         std::size_t entries);

// What is wrong with `state`, if anything: a one-line reason naming the field
// (and the entry's or value's index), or nullopt for a state that the
// library's public operations can reach, or one that is as safe for every
// later operation. The rules are those of docs/format.md.
struct StateProblem {
  std::string field;  // "bound", "total", "entries", "cleanPrefix", "pending", ...
  std::size_t index;  // the entry, value or target it concerns; 0 otherwise
  std::string reason;
};
std::optional<StateProblem> checkState(const StreamState& state);

// The error bound of `s` itself.
const ErrorBound& errorBoundOf(const Stream& s);

// The stream whose state is `state`.
// REQUIRES: checkState(state) is nullopt.
Stream importState(StreamState state);

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_STREAM_STATE_H_
