// quantile: quantiles of the recent past, recorded from many threads.
//
// A `ConcurrentWindowedStream` is the windowed stream (quantile/windowed.h)
// made of concurrent streams (quantile/concurrent.h): a ring of `buckets`
// ConcurrentStreams, one per slice of window / buckets, so that any number
// of threads may insert, query and count at once, with no global lock on
// the insert path.
//
// Example (p99 latency of the last five minutes, recorded by every request
// thread of a service):
//
//   #include <quantile/concurrent_windowed.h>
//
//   quantile::ConcurrentWindowedStream latency(quantile::NewHighBiased(0.0005),
//                                              std::chrono::minutes(5), 5);
//   latency.Insert(elapsed_ms);        // from any thread
//   double p99 = latency.Query(0.99);  // from any thread, e.g. a reporter
//
// Error policy: as for `Stream`, nothing throws except std::bad_alloc.

#ifndef QUANTILE_CONCURRENT_WINDOWED_H_
#define QUANTILE_CONCURRENT_WINDOWED_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quantile/concurrent.h"
#include "quantile/stream.h"
#include "quantile/windowed.h"

namespace quantile {

// A stream of doubles over a sliding window of time that any number of
// threads may use at once.
//
// Granularity: as WindowedStream's (slices aligned to the time of
// construction; a value of age below window * (1 - 1 / buckets) always
// counts, one of age window or more never). An `Insert` that runs while
// another thread starts a new slice lands in the slice before or the new
// one.
//
// Accuracy: a query combines the buckets' streams, each itself the
// combination of its stripes (see ConcurrentStream), by
// internal::CombineStreams: the low- and high-biased bounds are kept; a
// targeted bound is kept when the threads and slices saw alike values, and
// may grow up to twice otherwise. `Count` is exact.
//
// Visibility: every operation sees every `Insert` that returned before the
// operation began, unless the value's slice left the window meanwhile.
//
// Cost: `Insert(v, now)` is one comparison of `now` with the end of the
// current slice (an atomic load) plus a ConcurrentStream::Insert into the
// current bucket. `Insert(v)` adds a read of the clock (see WindowedStream).
// The first operation at or after a slice's end takes a lock and empties the
// buckets that expired: at most `buckets` ConcurrentStream::Resets. A
// `Query`, `Samples`, `Snapshot` or `Serialize` takes each bucket's
// snapshot (each bucket rebuilds it only when values were inserted since)
// and combines them: O(M log buckets) for M entries in all; reads are
// serialised among themselves. `Count` is O(buckets * stripes). Memory:
// `buckets` ConcurrentStreams (2 * stripes + 1 streams each) and the
// combined stream.
//
// Not copyable or movable (threads hold its address).
class ConcurrentWindowedStream {
 public:
  using TimePoint = WindowedStream::TimePoint;
  using Duration = WindowedStream::Duration;
  using Clock = WindowedStream::Clock;

  // A stream over the last `window` of time in `buckets` slices, with the
  // bound of `prototype`, whose values become the first slice's; `buckets`
  // and `window` are taken as WindowedStream takes them. `clock` gives the
  // time for the operations not given one (WindowedStream's default clock
  // when empty); it is called once here to start the first slice, and must
  // be callable from any thread. `stripes` is each bucket's number of
  // stripes (see ConcurrentStream; 0 picks the default).
  ConcurrentWindowedStream(Stream prototype, Duration window, std::size_t buckets, Clock clock = {},
                           std::size_t stripes = 0);
  ~ConcurrentWindowedStream();
  ConcurrentWindowedStream(const ConcurrentWindowedStream&) = delete;
  ConcurrentWindowedStream& operator=(const ConcurrentWindowedStream&) = delete;

  // Adds v at time `now` (or at the clock's time); callable from any number
  // of threads at once. A NaN is ignored (neither stored nor counted); the
  // time still advances the window.
  void Insert(double v) { Insert(v, now()); }
  void Insert(double v, TimePoint now) {
    keepUp(now);
    ring_[current_.load(std::memory_order_acquire)]->Insert(v);
  }

  // The estimated q-quantile of the values in the window at `now` (or at
  // the clock's time), as Stream::Query answers it on the combined buckets:
  // 0 for an empty window, q outside [0, 1] clamped, NaN the largest value
  // kept. Thread-safe.
  double Query(double q) { return Query(q, now()); }
  double Query(double q, TimePoint now);

  // The nearest-rank q-quantile of the window at `now` with the ranks it is
  // guaranteed to stand at, as `Stream::QueryWithRanks` answers it on the
  // combined buckets (NaN and ranks 0 for an empty window). Thread-safe.
  Estimate QueryWithRanks(double q) { return QueryWithRanks(q, now()); }
  Estimate QueryWithRanks(double q, TimePoint now);

  // The combined buckets' samples at `now` (see Stream::Samples).
  // Thread-safe.
  quantile::Samples Samples() { return Samples(now()); }
  quantile::Samples Samples(TimePoint now);

  // The combined buckets at `now` as a `Stream`: to query many quantiles of
  // one moment, serialize the window, or merge it elsewhere. Thread-safe.
  Stream Snapshot() { return Snapshot(now()); }
  Stream Snapshot(TimePoint now);

  // The serialized form (quantile/serialize.h) of Snapshot(now).
  // Thread-safe.
  std::string Serialize() { return Serialize(now()); }
  std::string Serialize(TimePoint now);

  // How many values the window holds at `now`. Exact. Thread-safe.
  std::int64_t Count() { return Count(now()); }
  std::int64_t Count(TimePoint now);

  // Forgets every value inserted before the call (inserts running at the
  // same time may survive it); the slices keep their alignment.
  // Thread-safe.
  void Reset();

  // The bound (see Stream::Bound), the window as used (buckets * slice), and
  // the number of buckets.
  BoundParameters Bound() const { return ring_[0]->Bound(); }
  // The prototype's options (its batch), which every slice keeps.
  StreamOptions Options() const { return ring_[0]->Options(); }
  Duration Window() const { return slice_ * static_cast<Duration::rep>(ring_.size()); }
  std::size_t Buckets() const { return ring_.size(); }

 private:
  TimePoint now() const;
  // Starts the slice holding `now` when the current one has ended.
  void keepUp(TimePoint now) {
    if (now.time_since_epoch().count() >= sliceEnd_.load(std::memory_order_acquire)) advance(now);
  }
  // Starts the slice holding `now`, emptying the buckets that expired.
  void advance(TimePoint now);
  // The live buckets combined at `now`. REQUIRES: readMutex_ held.
  const Stream& combined(TimePoint now);

  Clock clock_;
  Duration slice_;
  std::vector<std::unique_ptr<ConcurrentStream>> ring_;
  // The current bucket, and the end of its slice in clock ticks: written
  // under rotateMutex_, current_ first, so that an insert that sees the new
  // end also sees the new bucket.
  std::atomic<std::size_t> current_{0};
  std::atomic<Duration::rep> sliceEnd_;
  std::mutex rotateMutex_;
  TimePoint sliceStart_;  // guarded by rotateMutex_
  std::mutex readMutex_;
  Stream combined_;  // guarded by readMutex_
};

}  // namespace quantile

#endif  // QUANTILE_CONCURRENT_WINDOWED_H_
