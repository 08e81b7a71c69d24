// quantile: quantiles of the recent past.
//
// A `WindowedStream` answers for the values inserted during the last window
// of time (e.g. the last five minutes) instead of since the start. Time is
// cut into slices of window / buckets; a ring of `buckets` streams holds the
// current slice and the buckets - 1 before it, and the oldest is emptied
// when a new slice begins. Queries combine the live buckets.
//
// Example (p99 latency of the last five minutes, in 5 one-minute steps):
//
//   #include <quantile/windowed.h>
//
//   quantile::WindowedStream w(quantile::NewHighBiased(0.0005),
//                              std::chrono::minutes(5), 5);
//   w.Insert(elapsed_ms);          // reads the clock
//   w.Insert(elapsed_ms, end);     // with a time the caller already has
//   double p99 = w.Query(0.99);
//
// Error policy: as for `Stream`, nothing throws except std::bad_alloc.

#ifndef QUANTILE_WINDOWED_H_
#define QUANTILE_WINDOWED_H_

#include <time.h>  // NOLINT(modernize-deprecated-headers): POSIX clock_gettime

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quantile/internal/window_ranks.h"
#include "quantile/stream.h"

namespace quantile {

// A stream of doubles over a sliding window of time.
//
// Granularity: with slice s = window / buckets (in clock ticks, rounded
// down, at least one tick) slices are aligned to the time of construction,
// and a value belongs to the slice holding the time it was inserted with.
// An answer at time `now` covers the slice holding `now` and the
// buckets - 1 slices before it. So a value of age a = now - t counts when
// a < (buckets - 1) * s, never counts when a >= buckets * s, and in between
// counts exactly when it was inserted no earlier than the start of the
// oldest slice kept: values of age between window * (1 - 1 / buckets) and
// window may still count, the more of them the later `now` is in its slice.
// More buckets make the edge finer and reads dearer. Times that go back
// (from an injected clock, or a caller's time a little ahead of the
// default clock's, see CoarseNow) are taken as the current slice.
//
// Accuracy: the buckets are combined without losing rank information:
// their entries in one ascending list, each entry's rank range widened by
// the rank range the other buckets have at its value. A query answers the
// entry whose combined range lies least far from q * n. So for the low- and
// high-biased bounds (allowed error linear in the rank) the answer keeps
// the bound of one stream. A targeted bound holds when the slices saw alike
// values, and may grow up to twice when they did not. Exact cases: while
// one bucket alone holds values, the answers are that stream's. While the
// window holds fewer than 500 values, all pending, the answers are exact
// order statistics as Stream::Query states them. `Snapshot()` is the
// combined stream. Its answers carry the same bound but may pick another
// entry than `Query`. `Count` is exact.
//
// Cost: `Insert(v, now)` is one comparison of `now` with the end of the
// current slice plus a `Stream::Insert` into the current bucket only, so
// its cost is a plain stream's. `Insert(v)` adds one read of the clock (the
// default coarse clock is a few times cheaper than the steady clock; an
// injected one costs a std::function call more; docs/guide.md has them
// measured). When a slice ends, the next
// operation empties the buckets that expired: min(slices elapsed, buckets)
// `Stream::Reset`s (O(1) each), so a long idle period costs O(buckets), not
// O(windows elapsed). The buckets other than the current one are combined
// once per slice (O(buckets * m) for summaries of m entries), by the first
// read after the slice began. The first `Query` after new inserts merges
// the current bucket's pending values (as a plain stream's query does),
// sums the widths of its entries where they lie (O(m), no copy), and
// searches its entries and the other buckets' list as they are, without
// combining them: a few binary searches when the slices saw alike values,
// O(log(m) ^ 2) at worst. The second query with nothing new combines the
// lists (O(m)); from then on each costs O(log m) until the next change,
// O(1) when its rank falls where the last query's did (a sweep over q).
// `Samples` and `Snapshot` build the combined stream (O(m log m)). Memory:
// buckets + 2 streams, plus three doubles per entry of the other buckets'
// list and of the combined one, and one per entry of the current bucket.
//
// Thread-compatible, not thread-safe, like `Stream`: every operation,
// `Count` included, may rotate the buckets, so none may run while another
// thread uses the stream. For recording from many threads, use its
// concurrent form, ConcurrentWindowedStream (quantile/concurrent_windowed.h).
//
// Copyable and movable (the clock is copied with it).
class WindowedStream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using Clock = std::function<TimePoint()>;

  // A stream over the last `window` of time in `buckets` slices, with the
  // bound of `prototype`, whose values become the first slice's. `clock`
  // gives the time for the operations not given one (CoarseNow when empty,
  // the default); it is called once here to start the first slice. A `buckets`
  // of 0 is taken as 1 (the window then empties all at once at each slice
  // end); a window shorter than `buckets` ticks is taken as `buckets`
  // ticks, and one longer than about 73 years (a quarter of the clock's
  // range) as that long.
  // REQUIRES: window > 0, checked in debug builds (otherwise a window of 0
  // or less is taken as `buckets` ticks). A window given in coarser units
  // must fit the nanosecond Duration at the call site: 300 years in hours
  // overflows there, before it reaches the stream.
  WindowedStream(Stream prototype, Duration window, std::size_t buckets, Clock clock = {});

  // The default clock: the system's coarse monotonic clock
  // (CLOCK_MONOTONIC_COARSE on Linux, a few nanoseconds a read), on the
  // steady clock's scale. It runs behind the steady clock by less than its
  // resolution (one kernel tick, 1 to 10 ms), tiny next to a
  // slice; where no coarse clock exists it is the steady clock itself.
  // Mixing it with times taken from the steady clock is sound: a value
  // whose time reads up to one tick early joins the slice before, when
  // that slice has not yet ended for the stream, else the current one.
  static TimePoint CoarseNow() {
#if defined(__linux__) && defined(CLOCK_MONOTONIC_COARSE)
    // The steady clock reads CLOCK_MONOTONIC on Linux (libstdc++ and libc++
    // alike); the coarse clock is the same clock as of the last tick.
    timespec t;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) == 0) {
      return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::seconds(t.tv_sec) +
                                                            std::chrono::nanoseconds(t.tv_nsec)));
    }
#endif
    return std::chrono::steady_clock::now();
  }

  // Adds v at time `now` (or at the clock's time). A NaN is ignored
  // (neither stored nor counted); the time still advances the window.
  void Insert(double v) { Insert(v, now()); }
  void Insert(double v, TimePoint now) {
    if (now >= sliceEnd_) advance(now);
    if (internal::isNaN(v)) return;
    ring_[current_].Insert(v);
    ++version_;
  }

  // The estimated q-quantile of the values in the window at `now` (or at
  // the clock's time), from the combined buckets (see Accuracy above): 0 for
  // an empty window. A q below 0 or above 1 is taken as 0 or 1. NaN answers
  // the largest value kept, as Stream::Query does.
  double Query(double q) { return Query(q, now()); }
  double Query(double q, TimePoint now);

  // The nearest-rank q-quantile of the window at `now` with the ranks it is
  // guaranteed to stand at among the window's values, as
  // `Stream::QueryWithRanks` answers it on the combined buckets (NaN and
  // ranks 0 for an empty window).
  Estimate QueryWithRanks(double q) { return QueryWithRanks(q, now()); }
  Estimate QueryWithRanks(double q, TimePoint now);

  // The samples of the combined buckets at `now` (see Stream::Samples).
  quantile::Samples Samples() { return Samples(now()); }
  quantile::Samples Samples(TimePoint now);

  // The combined buckets at `now` as a `Stream`: to serialize the window, or
  // to merge it elsewhere.
  Stream Snapshot() { return Snapshot(now()); }
  Stream Snapshot(TimePoint now);

  // The serialized form (quantile/serialize.h) of Snapshot(now): the bytes
  // of the equivalent Stream. The window itself (slices, times) is not kept.
  std::string Serialize() { return Serialize(now()); }
  std::string Serialize(TimePoint now);

  // How many values the window holds at `now`. Exact; O(buckets).
  std::int64_t Count() { return Count(now()); }
  std::int64_t Count(TimePoint now);

  // Forgets every value; the slices keep their alignment. O(buckets).
  void Reset();

  // The bound (see Stream::Bound), the window as used (buckets * slice),
  // and the number of buckets.
  BoundParameters Bound() const { return ring_[0].Bound(); }
  // The prototype's options (its batch), which every slice keeps.
  StreamOptions Options() const { return ring_[0].Options(); }
  Duration Window() const { return slice_ * static_cast<Duration::rep>(ring_.size()); }
  std::size_t Buckets() const { return ring_.size(); }

 private:
  // The injected clock's time, or the default clock's when none was given
  // (called directly, without the indirection of a std::function).
  TimePoint now() const { return clock_ ? clock_() : CoarseNow(); }
  // Starts the slice holding `now`, emptying the buckets that expired.
  void advance(TimePoint now);
  // Brings closed_, then query_, up to date.
  void refreshClosed();
  void refresh();

  Clock clock_;
  Duration slice_;
  std::vector<Stream> ring_;
  std::size_t current_ = 0;
  TimePoint sliceStart_;
  TimePoint sliceEnd_;
  // Advanced by every change to the buckets.
  std::uint64_t version_ = 0;
  // The buckets other than the current, combined; valid unless closedStale_.
  Stream closed_;
  bool closedStale_ = true;
  // closed_ and the current bucket combined, as of version queryVersion_.
  Stream query_;
  std::uint64_t queryVersion_ = ~std::uint64_t{0};
  // The rank list of closed_, valid unless closedListStale_.
  internal::RankList closedList_;
  bool closedListStale_ = true;
  // The current bucket's entries with their running ranks, as of version
  // currentVersion_ (pointed at them again before each use: a copied or
  // moved window holds its own).
  internal::RankView currentList_;
  std::uint64_t currentVersion_ = ~std::uint64_t{0};
  // Both lists combined, as of version combinedVersion_: built by the
  // second query at one version, so that the first query after a change
  // costs no O(m) combination and a sweep of queries O(log m) each.
  internal::RankList combinedList_;
  std::uint64_t combinedVersion_ = ~std::uint64_t{0};
};

}  // namespace quantile

#endif  // QUANTILE_WINDOWED_H_
