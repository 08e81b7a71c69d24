/*
 * Keeps a ring of concurrent streams, one per time slice, and answers reads by combining them into
 * one stream. Each timed operation first starts a new slice if the current one has ended, which
 * takes the rotation lock only then. Combined reads hold the read lock throughout and may take the
 * rotation lock inside it, so code holding the rotation lock must not wait for the read lock.
 */
#include "quantile/concurrent_windowed.h"

#include <algorithm>
#include <utility>

#include "quantile/internal/slice_ring.h"
#include "quantile/serialize.h"

namespace quantile {

ConcurrentWindowedStream::ConcurrentWindowedStream(Stream prototype, Duration window,
                                                   std::size_t buckets, Clock clock,
                                                   std::size_t stripes)
    : clock_(std::move(clock)),
      slice_(internal::sliceLength(window, buckets)),
      combined_(prototype) {
  // The prototype's values belong to the first bucket alone. This copy, once emptied, carries its
  // bound and options into the other buckets.
  combined_.Reset();
  ring_.push_back(std::make_unique<ConcurrentStream>(std::move(prototype), stripes));
  for (std::size_t i = 1; i < internal::bucketCount(buckets); ++i) {
    ring_.push_back(std::make_unique<ConcurrentStream>(combined_, stripes));
  }
  sliceStart_ = now();
  sliceEnd_.store((sliceStart_ + slice_).time_since_epoch().count(), std::memory_order_release);
}

ConcurrentWindowedStream::~ConcurrentWindowedStream() = default;

ConcurrentWindowedStream::TimePoint ConcurrentWindowedStream::now() const {
  return clock_ ? clock_() : WindowedStream::CoarseNow();
}

void ConcurrentWindowedStream::advance(TimePoint now) {
  std::lock_guard<std::mutex> guard(rotateMutex_);
  const TimePoint end = sliceStart_ + slice_;
  if (now < end) return;  // another thread started the slice meanwhile
  // Relaxed is enough here, since the index changes only under the mutex held.
  std::size_t current = current_.load(std::memory_order_relaxed);
  internal::advanceRing(ring_.size(), slice_, now, sliceStart_, current,
                        [this](std::size_t i) { ring_[i]->Reset(); });
  // Published after the expired buckets are emptied, so an insert that picks up the new index does
  // not have its value wiped by that emptying.
  current_.store(current, std::memory_order_release);
  sliceEnd_.store((sliceStart_ + slice_).time_since_epoch().count(), std::memory_order_release);
}

const Stream& ConcurrentWindowedStream::combined(TimePoint now) {
  keepUp(now);
  // Oldest first: the bucket after the current one is the oldest.
  const std::size_t current = current_.load(std::memory_order_acquire);
  std::vector<Stream> snapshots;
  snapshots.reserve(ring_.size());
  // With 5 buckets and current 3, the order is 4, 0, 1, 2, 3.
  for (std::size_t k = 1; k <= ring_.size(); ++k) {
    snapshots.push_back(ring_[(current + k) % ring_.size()]->Snapshot());
  }
  // Combining may flush its inputs, so it is given the snapshots and not the ring's own streams.
  std::vector<Stream*> pointers;
  pointers.reserve(snapshots.size());
  for (Stream& s : snapshots) pointers.push_back(&s);
  combined_ = internal::CombineStreams(Bound(), combined_.Options(), pointers, /*compress=*/false);
  return combined_;
}

double ConcurrentWindowedStream::Query(double q, TimePoint now) {
  std::lock_guard<std::mutex> guard(readMutex_);
  combined(now);
  return combined_.Query(q);
}

Estimate ConcurrentWindowedStream::QueryWithRanks(double q, TimePoint now) {
  std::lock_guard<std::mutex> guard(readMutex_);
  combined(now);
  return combined_.QueryWithRanks(q);
}

quantile::Samples ConcurrentWindowedStream::Samples(TimePoint now) {
  std::lock_guard<std::mutex> guard(readMutex_);
  combined(now);
  return combined_.Samples();
}

Stream ConcurrentWindowedStream::Snapshot(TimePoint now) {
  std::lock_guard<std::mutex> guard(readMutex_);
  // The result is copied out before the guard releases, so a later read cannot overwrite it
  // midway.
  return combined(now);
}

std::string ConcurrentWindowedStream::Serialize(TimePoint now) {
  std::lock_guard<std::mutex> guard(readMutex_);
  return quantile::Serialize(combined(now));
}

std::int64_t ConcurrentWindowedStream::Count(TimePoint now) {
  keepUp(now);
  std::int64_t total = 0;
  for (const auto& s : ring_) {
    const std::int64_t c = s->Count();
    // The sum saturates instead of overflowing.
    total = internal::saturatingAdd(total, c);
  }
  return total;
}

void ConcurrentWindowedStream::Reset() {
  // Keeps a rotation from running midway through the resets.
  std::lock_guard<std::mutex> guard(rotateMutex_);
  for (const auto& s : ring_) s->Reset();
}

}  // namespace quantile
