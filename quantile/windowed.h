// quantile: quantiles of the recent past.
//
// A `WindowedStream` answers for the values inserted during the last window
// of time (e.g. the last five minutes) instead of since the start. Time is
// cut into slices of window / buckets; a ring of `buckets` streams holds the
// current slice and the buckets - 1 before it, and the oldest is emptied
// when a new slice begins. Queries merge the live buckets.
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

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
// (possible only with an injected clock) are taken as the current slice.
//
// Accuracy: an answer is that of `Stream::Query` on the live buckets merged
// with `Stream::Merge(const Stream&)`, oldest first: exact while the window
// holds fewer than 500 values, the bound of a single stream while only one
// bucket holds values, and otherwise the bound with the cost of merging
// that `Stream::Merge` states (about twice the bound at worst, measured).
// Build the prototype with half the error you need if the bound must hold
// for the merged answer. `Count` is exact.
//
// Cost: `Insert(v, now)` is one comparison of `now` with the end of the
// current slice plus a `Stream::Insert` into the current bucket only, so
// its cost is a plain stream's. `Insert(v)` adds one call of the clock
// (about 25 ns for the steady clock here). When a slice ends, the next
// operation empties the buckets that expired: min(slices elapsed, buckets)
// `Stream::Reset`s (O(1) each), so a long idle period costs O(buckets), not
// O(windows elapsed). A read after a change rebuilds the merged stream: the
// buckets other than the current are merged once per slice (O(buckets * m)
// for summaries of m entries), and each read after new inserts copies that
// and merges the current bucket into it (O(m)); a read with nothing
// changed since the last one costs what `Stream::Query` costs. Memory:
// buckets + 2 streams.
//
// Thread-compatible, not thread-safe, like `Stream`: every operation,
// `Count` included, may rotate the buckets, so none may run while another
// thread uses the stream. For recording from many threads, guard it with a
// mutex, or see ConcurrentWindowedStream below.
//
// Copyable and movable (the clock is copied with it).
class WindowedStream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using Clock = std::function<TimePoint()>;

  // A stream over the last `window` of time in `buckets` slices, with the
  // bound of `prototype`, whose values become the first slice's. `clock`
  // gives the time for the operations not given one (the steady clock by
  // default); it is called once here to start the first slice. A `buckets`
  // of 0 is taken as 1 (the window then empties all at once at each slice
  // end); a window shorter than `buckets` ticks is taken as `buckets`
  // ticks.
  WindowedStream(Stream prototype, Duration window, std::size_t buckets,
                 Clock clock = &std::chrono::steady_clock::now);

  // Adds v at time `now` (or at the clock's time). A NaN is ignored
  // (neither stored nor counted); the time still advances the window.
  void Insert(double v) { Insert(v, clock_()); }
  void Insert(double v, TimePoint now) {
    if (now >= sliceEnd_) advance(now);
    if (v != v) return;
    ring_[current_].Insert(v);
    changed_ = true;
  }

  // The estimated q-quantile of the values in the window at `now` (or at
  // the clock's time): as `Stream::Query` on the merged buckets, 0 for an
  // empty window, q outside [0, 1] clamped (see Stream::Query, NaN
  // included).
  double Query(double q) { return Query(q, clock_()); }
  double Query(double q, TimePoint now);

  // The samples of the merged buckets at `now` (see Stream::Samples).
  quantile::Samples Samples() { return Samples(clock_()); }
  quantile::Samples Samples(TimePoint now);

  // A `Stream` equal to the merged buckets at `now`: for many queries of
  // one moment, or to serialize the window.
  Stream Snapshot() { return Snapshot(clock_()); }
  Stream Snapshot(TimePoint now);

  // How many values the window holds at `now`. Exact; O(buckets).
  std::int64_t Count() { return Count(clock_()); }
  std::int64_t Count(TimePoint now);

  // Forgets every value; the slices keep their alignment. O(buckets).
  void Reset();

  // The bound (see Stream::Bound), the window as used (buckets * slice),
  // and the number of buckets.
  BoundParameters Bound() const { return ring_[0].Bound(); }
  Duration Window() const { return slice_ * static_cast<Duration::rep>(ring_.size()); }
  std::size_t Buckets() const { return ring_.size(); }

 private:
  // Starts the slice holding `now`, emptying the buckets that expired.
  void advance(TimePoint now);
  // Brings query_ up to date.
  void refresh();

  Clock clock_;
  Duration slice_;
  std::vector<Stream> ring_;
  std::size_t current_ = 0;
  TimePoint sliceStart_;
  TimePoint sliceEnd_;
  // Whether the current bucket changed since query_ was built.
  bool changed_ = true;
  // The buckets other than the current, merged; valid unless closedStale_.
  Stream closed_;
  bool closedStale_ = true;
  // closed_ with the current bucket merged in; valid unless changed_.
  Stream query_;
};

}  // namespace quantile

#endif  // QUANTILE_WINDOWED_H_
