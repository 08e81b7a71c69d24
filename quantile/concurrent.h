// quantile: a stream that many threads can insert into at once.
//
// A `ConcurrentStream` is a fixed array of stripes, each a `Stream` (with
// the error bound of the stream it was built from) behind a small lock of
// its own. An inserting thread takes a stripe without waiting when it can:
// its own stripe first (threads are given stripes in turn), then any other
// that is free; so on the fast path an insert is one uncontended lock, a
// buffer append and an unlock, and the sorting and merging a full buffer
// costs runs in parallel on different stripes. Readers copy the stripes one
// after another and combine the copies into a stream they answer from.
//
// Example (request latencies recorded by every worker thread):
//
//   #include <quantile/concurrent.h>
//
//   quantile::ConcurrentStream latencies(quantile::NewHighBiased(0.0005));
//   // in any worker thread:
//   latencies.Insert(elapsed_ms);
//   // in a reporting thread, at the same time:
//   double p99 = latencies.Query(0.99);
//
// Error policy: as for `Stream`, nothing throws except std::bad_alloc.

#ifndef QUANTILE_CONCURRENT_H_
#define QUANTILE_CONCURRENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "quantile/internal/combine.h"
#include "quantile/stream.h"

namespace quantile {
namespace internal {

// The calling thread's first stripe in every ConcurrentStream: a number
// given to each thread in turn, on its first contended insert, so that
// threads that collide spread over the stripes.
inline thread_local std::uint32_t threadStripeHint = 0;

}  // namespace internal

// A stream of doubles that any number of threads may insert into and query
// at the same time.
//
// Accuracy: the answers are those of `Stream::Query` on the stripes
// combined by internal::CombineStreams (quantile/internal/combine.h). Stripe i holds the values
// whose `Insert` took stripe i, in the order they took it, under the
// stream's own bound. The combination keeps each entry's width and widens
// its delta by the other stripes' rank uncertainty at its value. So the
// combined answer keeps the bound of one stream for the low- and
// high-biased bounds, and for a targeted bound when the threads see alike
// values. A targeted bound may grow up to twice when each thread sees its
// own range of values: halve the errors then. While every value is in one
// stripe (one stripe; or one inserting thread while no reader held its
// stripe) the answers are exactly those of one `Stream` fed the values in
// insertion order. `Count` is always exact.
//
// Visibility: every operation sees every `Insert` that returned before the
// operation began (in the happens-before sense); inserts that run at the
// same time as a read may or may not be seen, each wholly or not at all.
//
// Threads: no state lives in the inserting threads apart from one integer
// (the thread's stripe number, shared by every ConcurrentStream), so threads
// may start and exit at any time, holding no values, and a ConcurrentStream
// may be destroyed while threads that used it still run. Destroying it while
// another thread is inside one of its operations is undefined, as for any
// object.
//
// Cost: `Insert` is an uncontended lock and unlock plus a `Stream::Insert`
// (amortised O(log 500 + m / 500) for a stripe summary of m entries); under
// contention it tries each stripe once before waiting for its own. A read
// after new inserts rebuilds the combined stream. It locks each stripe in
// turn, holding one at a time for the copy of its stream, then combines the
// copies: O(M log S) for M entries in S stripes, which also flushes the
// copies' pending values. A read with nothing inserted or reset since the
// last one reuses the combined stream (O(S) to find that out). Reads are
// serialised among themselves. Memory: 2 S + 1 streams.
//
// Not copyable or movable (threads hold its address).
class ConcurrentStream {
 public:
  // A stream with the bound of `prototype` that starts with its contents
  // (they become stripe 0's). `stripes` is the number of stripes; 0 picks one
  // per hardware thread, rounded up to a power of two, at least 4 and at most
  // 64. More stripes than inserting threads cost memory and read time, not
  // insert time.
  explicit ConcurrentStream(Stream prototype, std::size_t stripes = 0);
  ~ConcurrentStream();
  ConcurrentStream(const ConcurrentStream&) = delete;
  ConcurrentStream& operator=(const ConcurrentStream&) = delete;

  // Adds the value v; callable from any number of threads at once. A NaN is
  // ignored (neither stored nor counted); infinities are ordinary values.
  void Insert(double v) {
    if (internal::isNaN(v)) return;
    Stripe& s = stripes_[internal::threadStripeHint & mask_];
    if (!s.tryLock()) {
      insertContended(v);
      return;
    }
    s.stream.Insert(v);
    s.touch();
    s.unlock();
  }

  // The estimated q-quantile of everything inserted so far, as
  // `Stream::Query` answers it on the combined stream: 0 when empty, a q
  // outside [0, 1] clamped (see Stream::Query for the exact rules, NaN
  // included). Thread-safe.
  double Query(double q);

  // The nearest-rank q-quantile with the ranks it is guaranteed to stand at,
  // as `Stream::QueryWithRanks` answers it on the combined stream (NaN and
  // ranks 0 when empty). Thread-safe.
  Estimate QueryWithRanks(double q);

  // The combined stream's samples (see Stream::Samples). Thread-safe.
  quantile::Samples Samples();

  // A `Stream` equal to the combined state: answers, samples and count as this
  // stream's at the time of the call. The way to query many quantiles of one
  // moment, or to serialize the stream. Thread-safe.
  Stream Snapshot() const;

  // The serialized form (quantile/serialize.h) of Snapshot(): the bytes of
  // the equivalent Stream, which Deserialize reads back as one. Thread-safe.
  std::string Serialize() const;

  // How many values the stream stands for: the sum of the stripes' counts
  // (see Stream::Count). Exact, O(S). Thread-safe.
  std::int64_t Count() const;

  // Forgets every value inserted before the call; inserts running at the
  // same time may survive it. Keeps the bound. Thread-safe.
  void Reset();

  // The error bound (see Stream::Bound). Thread-safe; O(1) apart from the
  // copy of a targeted table.
  BoundParameters Bound() const;
  // The prototype's options (its batch), which every stripe keeps.
  StreamOptions Options() const { return options_; }

  // How many stripes the stream has.
  std::size_t Stripes() const { return count_; }

 private:
  // One stripe: a stream behind a spin lock, alone on its cache lines.
  struct alignas(64) Stripe {
    Stripe() : stream(NewLowBiased(0)) {}
    bool tryLock() {
      return !locked.load(std::memory_order_relaxed) &&
             !locked.exchange(true, std::memory_order_acquire);
    }
    // Spins briefly, then yields: the holder may be in a flush (tens of
    // microseconds) or descheduled on a machine with few cores.
    void lock();
    void unlock() { locked.store(false, std::memory_order_release); }
    // Marks a change to `stream`. REQUIRES: the lock held (one writer), so
    // a load and a store suffice; readers load it without the lock.
    void touch() {
      version.store(version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    std::atomic<bool> locked{false};
    // How many changes `stream` has had: lets readers see that nothing
    // changed without taking the lock.
    std::atomic<std::uint64_t> version{0};
    Stream stream;
  };

  // Insert when the thread's stripe was busy: gives the thread a number of
  // its own (if it has none), then tries every stripe once before waiting.
  void insertContended(double v);
  // Brings merged_ up to date. REQUIRES: readMutex_ held.
  void refresh() const;

  std::unique_ptr<Stripe[]> stripes_;
  std::size_t count_;
  std::size_t mask_;
  BoundParameters bound_;
  StreamOptions options_;
  mutable std::mutex readMutex_;
  mutable Stream merged_;
  // The stripes' states as last copied (storage kept for reuse).
  mutable std::vector<Stream> copies_;
  mutable std::vector<Stream*> pointers_;
  // The sum of the stripes' versions when merged_ was built, or -1.
  mutable std::uint64_t mergedVersion_ = ~std::uint64_t{0};
};

}  // namespace quantile

#endif  // QUANTILE_CONCURRENT_H_
