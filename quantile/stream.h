// quantile: estimates quantiles (p1, p50, p99, ...) of a long stream of
// doubles in bounded memory.
//
// A `Stream` keeps a compressed, rank-annotated summary of the values seen so
// far instead of the values themselves. How much rank error the summary may
// carry is fixed when the stream is built:
//
//   NewLowBiased(eps)   error relative to the rank from the low end: most
//                       exact for small quantiles (p0.1, p1, ...).
//   NewHighBiased(eps)  the mirror image: most exact for large quantiles
//                       (p99, p99.9, ...).
//   NewTargeted(table)  an absolute rank error per chosen quantile, e.g.
//                       {{0.5, 0.05}, {0.99, 0.001}}: smallest summaries when
//                       the quantiles of interest are known up front.
//
// Example:
//
//   #include <quantile/stream.h>
//
//   quantile::Stream s = quantile::NewTargeted({{0.5, 0.05}, {0.99, 0.001}});
//   for (double latency : latencies) s.Insert(latency);
//   double p99 = s.Query(0.99);   // within 0.1% of rank of the true p99
//
// Error policy: no operation throws or reports an error (apart from
// std::bad_alloc when memory runs out); every input, NaN included, has a
// documented answer.

#ifndef QUANTILE_STREAM_H_
#define QUANTILE_STREAM_H_

#include <bit>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "quantile/bound.h"
#include "quantile/internal/buffer.h"
#include "quantile/internal/summary.h"
#include "quantile/options.h"
#include "quantile/sample.h"

namespace quantile {
namespace internal {
struct StateAccess;
}  // namespace internal

// An answer with its proof: `Value` stands at one of the ranks
// MinRank..MaxRank (counted from 1) of everything the stream holds, sorted
// ascending. A stream that holds nothing gives a NaN value and ranks 0.
struct Estimate {
  double Value;
  std::int64_t MinRank;
  std::int64_t MaxRank;

  friend bool operator==(const Estimate&, const Estimate&) = default;
};

// A stream of doubles summarised for quantile queries.
//
// Guarantee: until 500 values have been inserted (and no non-empty `Merge`
// has happened) answers are exact order statistics of the values inserted.
// From then on values go through a compressed summary whose entries each
// carry a width (observations) and a delta (rank uncertainty). Every gap
// between neighbouring entries spans at most the stream's error bound at
// each of its ranks, on any input order, so `QueryWithRanks` answers rank
// k = ceil(q * n) within half the bound there: for a low-biased stream built
// with epsilon, within epsilon * k ranks; for a high-biased one within
// epsilon * (n - k), at the very bottom too; for a targeted one within
// epsilon * n at each listed quantile (with that target's epsilon), and more
// loosely between them; exactly wherever the bound is under one rank. The
// largest value merged is always kept. Every entry's rank range is a proof:
// `QueryWithRanks` answers with the ranks its value is guaranteed to stand
// at, after any inserts, merges, combinations and serialized round trips.
//
// Size: the summary keeps a few times the entries its bound needs, on any
// input order: after every flush of inserted values it holds at most 8 N +
// 1000 entries, N the entries the bound needs at the largest power of two
// not above the count (each standing for as many ranks as the bound allows:
// about (1 + ln(2 epsilon n)) / (2 epsilon) for the biased kinds). Orders
// that would need more (none of the usual ones; docs/accuracy.md has the
// measured sizes by input order) are folded past the bound to fit, which
// keeps every rank range true and widens the answers there.
//
// Cost: `Insert` appends to the buffer; the insert that fills the batch
// (every 500th for a fixed stream; for a growing one, see
// quantile::Batch::kGrowing) sorts the buffer, then merges it into the
// summary and compresses the result in one backward walk over the entries,
// so the amortised cost is O(log k + m / k) for a batch of k and a summary
// of m entries: m / 500 entry steps a value with the fixed batch, about
// three with the growing one. `Query` on a compressed
// stream costs O(log m) once the query index is built, plus a flush of the
// pending values; the index is rebuilt (O(m)) by the first query after
// anything changed the summary (a flush, a `Merge`, a `Reset`), so a sweep of
// queries between inserts pays it once. Memory at rest (after `ShrinkToFit`)
// is the pending values' buffer (none when nothing is pending; it doubles
// from 16 values up to 512 as values come, and a larger growing batch takes
// exactly its size) plus 16 bytes per summary entry (24 when a width or
// delta is not a whole number below 2^32, as merged samples may make them;
// never for a stream of fewer than 2^32 inserted values); while the stream
// fills, the list's storage holds up to about twice its entries (a fixed
// stream's flush writes a list of its entries and the flush's values, a
// growing one's merges in place with a small room), and a query builds an
// index of about 9 bytes per entry. A run of equal values costs at most two entries (its first and
// last), however long; on continuous values the entry count grows slowly
// with the stream length (docs/accuracy.md has the measured sizes).
//
// Thread-compatible, not thread-safe: even `Query`, `Samples` and `Count`
// (which is const) must not run while another thread changes the stream;
// `Query` and `Samples` themselves change internal state.
//
// Copyable and movable; a moved-from stream is empty, keeps its error bound,
// and is ready for use.
class Stream {
 public:
  // Adds the value v. O(1), except the call that fills the batch (every
  // 500th for a fixed stream), which sorts and merges the pending values
  // into the summary. Allocates only when the buffer (which doubles from 16
  // values up to the batch) or the summary's list must grow. A NaN is
  // ignored: it has no rank, so it is neither stored nor counted.
  // Infinities are ordinary values.
  void Insert(double v) {
    if (internal::isNaN(v)) return;
    buffer_.push(v);
    sorted_ = false;
    if (buffer_.full()) flush();
  }

  // The same as calling Insert(v) for each value in order, with the same
  // result bit for bit, in one call (no per-value call overhead): what
  // bindings and engines that hold values in arrays should use.
  void InsertMany(std::span<const double> values);

  // The estimated q-quantile of everything inserted and merged so far.
  //
  // REQUIRES: 0 <= q <= 1 for a meaningful answer.
  // Returns 0 for a stream that holds nothing. Before the stream's first
  // flush the answer is exact: of the L values sorted ascending and numbered
  // from 0, the one at max(trunc(L * q) - 1, 0). A q outside [0, 1] is then
  // clamped into the buffer: q < 1 / L (negative and NaN included) gives the
  // smallest value, q > 1 the largest. After the first flush, pending values
  // are merged first and the answer is always a value that stands in the
  // summary; a q outside [0, 1] is then clamped to the nearest end, and NaN
  // gives the largest value kept.
  double Query(double q);

  // The nearest-rank q-quantile, the value of rank k = ceil(q * n) among the
  // n values held (k at least 1; as `percentile_disc` and numpy's
  // "inverted_cdf" define it), with the ranks it is guaranteed to stand at.
  //
  // Exact (MinRank = MaxRank = k) before the stream's first flush, and
  // wherever the summary still holds the values around rank k one by one
  // (where the bound is under one rank). Otherwise the answer is the entry
  // whose guaranteed ranks lie closest to k, at most about half the bound
  // at k away, with no rounding lost, and [MinRank, MaxRank] says how far
  // it may be. The interval holds after any inserts, `Merge(const Stream&)`,
  // `Combine` and serialized round trips; after `Merge(Samples&)` it trusts
  // the merged samples' own widths and deltas.
  //
  // How it differs from Query: Query aims at rank ceil(q * n) plus half the
  // bound and answers the entry before the first that may reach past it
  // (before the first flush: the value at max(trunc(L * q), 1)); it is kept
  // as it is for the callers that rely on it. QueryWithRanks answers rank
  // ceil(q * n) itself, so the two differ by up to a rank on exact data and
  // by up to the bound on compressed data.
  //
  // A q below 0 is taken as 0 (rank 1), above 1 as 1 (rank n); a NaN q gives
  // a NaN value and ranks 0. Flushes the pending values like Query, but
  // for a growing stream, which sorts them and answers from its summary and
  // them together, unmerged (their ranges combined as Combine combines
  // lists), so that a query after a large batch costs its sort rather than
  // a walk over the summary. O(log m) (O(log m log p) with p pending).
  Estimate QueryWithRanks(double q);

  // The answers of Query(q) for each q of `qs`, in the caller's order, equal
  // bit for bit to calling Query for each in turn. Costs one flush of the
  // pending values, then O(log m) per q, without a call per q; a q
  // whose answer lies where the previous one's did (a sweep over q, or
  // repeated percentiles) costs O(1).
  std::vector<double> QueryMany(std::span<const double> qs);

  // The estimated rank of v as a fraction in [0, 1]: CountAtOrBelow(v) over
  // Count() (a fraction, as SQL's cume_dist and the other surfaces give a
  // rank). NaN for a stream that holds nothing. Same cost as CountAtOrBelow.
  double Rank(double v);

  // The estimated number of values at or below v, among everything inserted
  // and merged (a double: merged widths need not be whole).
  //
  // Exact before the first flush: a count of the pending values, O(L).
  // After it, flushes the pending values like Query, then estimates from the
  // summary in O(log m): all the width of the entries whose value is at or
  // below v, plus half of (width + delta - 1) of the first entry above v,
  // whose observations may lie on either side of v. The error is at most
  // that half, which the bound keeps to about half the rank error Query
  // allows at that rank. NaN answers 0; +inf answers the whole count.
  double CountAtOrBelow(double v);

  // Releases the storage the summary keeps for its next flush (list capacity
  // beyond its entries, the query index, merge scratch) and packs the
  // entries into 16 bytes each (when every width and delta is a whole number
  // below 2^32; else they keep 24), so that an idle stream holds
  // sizeof(Stream) plus 16 bytes per entry plus a small constant. Nothing a
  // caller reads changes. The next operation that reads the entries unpacks
  // them (O(m)), and the next flush and query allocate their storage again;
  // between calls to ShrinkToFit inserts do not allocate.
  void ShrinkToFit();

  // Merges a list of samples, typically another stream's `Samples()`, into
  // this stream's summary. The samples are taken as another summary's
  // entries: each stands for `Width` observations at or below its `Value`,
  // whose rank within the list may lie up to `Delta` above the widths
  // through it (a `Delta` that is NaN or negative counts as 0). They are
  // combined with this stream's entries as `Combine` combines streams: each
  // entry keeps its width, and its delta widens by the rank range the other
  // list leaves open at its value, so every rank range `QueryWithRanks`
  // reports afterwards stays true; then the list is folded where the bound
  // allows. The pending buffer is left alone. O(m + k log k) for k samples:
  // one linear sweep after the sort.
  //
  // Accuracy: merged samples keep their widths, so `Count` stays exact, and
  // their deltas count, so an answer is as accurate as the ranges both lists
  // carry allow. To combine streams, `Merge(const Stream&)` or `Combine` do
  // the same from the streams themselves.
  //
  // Sorts `samples` ascending by `Value` in place (not stably). Samples
  // whose `Value` is NaN, or whose `Width` is NaN, infinite or negative, are
  // moved to the end of the list and not merged: such a sample has no place
  // in the ranks. Other widths (non-whole ones included) are taken as they
  // are.
  void Merge(quantile::Samples& samples);

  // Makes this stream stand for everything it and `other` hold, as
  // `Combine` of the two does (<quantile/combine.h>), when both were built
  // with the same bound (`Bound()` equal), and returns true; otherwise
  // changes nothing and returns false. `other` is not changed; merging a
  // stream into itself doubles every count.
  //
  // Accuracy: the bound is kept at any depth of merging (see Combine), and
  // QueryWithRanks intervals stay true. Costs one Combine of the two, O(m)
  // for m entries and pending values in all, and a copy of `other` when it
  // must be flushed first (a fixed stream with values pending; growing
  // streams are combined as they stand).
  [[nodiscard]] bool Merge(const Stream& other);

  // The error bound this stream was built with, in canonical form: two
  // streams can be merged with `Merge(const Stream&)` when theirs are equal.
  BoundParameters Bound() const;

  // The options this stream was built with (its batch and headroom, the
  // headroom in canonical form), kept by copies,
  // merges, `Reset` and serialized round trips. Not part of the bound.
  StreamOptions Options() const { return {batch_, summary_.bound().headroom()}; }

  // Forgets every value. Keeps the error bound, the buffer and (for reuse)
  // the summary's storage. Afterwards answers are exact again.
  void Reset();

  // A copy the caller owns of what the stream holds: before the first flush,
  // the pending values as {v, 1, 0} in insertion order (or sorted order once
  // a query has sorted them); afterwards, the summary's entries ascending by
  // value, after merging the pending values.
  quantile::Samples Samples();

  // How many values the stream stands for: the pending values plus the
  // summary's total width truncated toward zero (NaN counts 0; totals beyond
  // the range of int64 saturate). O(1).
  std::int64_t Count() const;

  // How many entries the summary holds now, and how many inserted values
  // wait in the buffer for the next flush, without flushing: what a
  // description of the stream (its memory, say) reads. Size() is 0 before
  // the first flush; Pending() is below the batch (500 for a fixed stream
  // and before the first flush). O(1).
  std::size_t Size() const { return summary_.size(); }
  std::size_t Pending() const { return buffer_.size(); }

 private:
  friend Stream NewLowBiased(double epsilon, const StreamOptions& options);
  friend Stream NewHighBiased(double epsilon, const StreamOptions& options);
  friend Stream NewTargeted(const std::map<double, double>& targets, const StreamOptions& options);
  friend Stream NewStream(const BoundParameters& bound, const StreamOptions& options);
  friend struct internal::StateAccess;

  Stream(internal::ErrorBound bound, const StreamOptions& options)
      : summary_(std::move(bound)), batch_(options.Batch) {}

  // Sorts the pending values and merges them into the summary.
  void flush();
  // Sets the buffer's flush limit from the batch rule and the summary as it
  // stands: after anything that changes the summary's size.
  void updateBatch() {
    const bool growing = batch_ == quantile::Batch::kGrowing && flushed();
    buffer_.setLimit(
        internal::batchLimit(batch_, flushed(), growing ? summary_.entriesForBatch() : 0));
  }
  // Query's path when a flush may have work to do, or before the first.
  double queryAfterFlush(double q);
  void maybeSort();
  bool flushed() const { return !summary_.empty(); }

  internal::Summary summary_;
  internal::Buffer buffer_;
  quantile::Batch batch_ = quantile::Batch::kFixed;
  // Whether buffer_ is known to be in sorted order.
  bool sorted_ = true;
};

// A stream whose error bound at rank r is 2 * epsilon * r: rank error relative
// to the rank from the low end. Typical values are 0.01 to 0.0001.
// epsilon = 0 keeps every value (no compression) and answers exactly; a NaN
// or negative epsilon is taken as 0.
//
// Size and cost grow as epsilon shrinks: the summary keeps roughly
// (1 / epsilon) * log(epsilon * n) entries, and every flush walks all of
// them, so an insert costs about m / 500 entry steps for m entries
// (docs/guide.md has sizes and costs measured by epsilon).
Stream NewLowBiased(double epsilon);
Stream NewLowBiased(double epsilon, const StreamOptions& options);

// A stream whose error bound at rank r is 2 * epsilon * (n - r) for a stream
// of n values: rank error relative to the rank from the high end. epsilon = 0
// keeps every value; a NaN or negative epsilon is taken as 0. Size and cost
// grow with 1 / epsilon as for NewLowBiased.
Stream NewHighBiased(double epsilon);
Stream NewHighBiased(double epsilon, const StreamOptions& options);

// A stream whose error bound is tightest at the listed quantiles: `targets`
// maps a quantile (strictly between 0 and 1) to the absolute rank error
// allowed there, as a fraction of the stream length. The table is copied.
// An empty table bounds nothing: after the first flush every query answers
// the largest value merged so far. An entry with quantile 0 has no effect; one
// with quantile 1 counts only at the top rank. Entries whose quantile is NaN
// or outside [0, 1] are dropped (they name no rank); an error that is NaN or
// negative is taken as 0, which keeps every value and answers exactly.
Stream NewTargeted(const std::map<double, double>& targets);
Stream NewTargeted(const std::map<double, double>& targets, const StreamOptions& options);

// A stream of the bound `bound` describes, of any kind: the stream its kind's
// constructor makes from those parameters (so NewStream(s.Bound()) is an
// empty stream of s's bound, and NewStream(*ParseBound("low_biased(0.01)"))
// is NewLowBiased(0.01)). Parameters out of range are taken as that
// constructor takes them.
Stream NewStream(const BoundParameters& bound);
Stream NewStream(const BoundParameters& bound, const StreamOptions& options);

}  // namespace quantile

#endif  // QUANTILE_STREAM_H_
