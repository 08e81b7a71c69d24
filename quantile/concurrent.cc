#include "quantile/concurrent.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "quantile/serialize.h"

namespace quantile {

namespace {

// Threads are numbered in the order they first meet a busy stripe, from 1:
// a thread that never does keeps hint 0, which is stripe 0's.
std::atomic<std::uint32_t> nextThread{0};

std::size_t defaultStripes() {
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(std::bit_ceil(threads), 4, 64);
}

}  // namespace

void ConcurrentStream::Stripe::lock() {
  for (int spins = 0; !tryLock(); ++spins) {
    if (spins >= 64) std::this_thread::yield();
  }
}

ConcurrentStream::ConcurrentStream(Stream prototype, std::size_t stripes)
    : count_(std::bit_ceil(std::clamp<std::size_t>(stripes == 0 ? defaultStripes() : stripes, 1,
                                                   std::size_t{1} << 16))),
      mask_(count_ - 1),
      bound_(prototype.Bound()),
      options_(prototype.Options()),
      merged_(prototype) {
  stripes_ = std::make_unique<Stripe[]>(count_);
  Stream empty = prototype;
  empty.Reset();
  for (std::size_t i = 1; i < count_; ++i) stripes_[i].stream = empty;
  stripes_[0].stream = std::move(prototype);
  stripes_[0].touch();
}

ConcurrentStream::~ConcurrentStream() = default;

void ConcurrentStream::insertContended(double v) {
  std::uint32_t& hint = internal::threadStripeHint;
  if (hint == 0) hint = nextThread.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::size_t home = hint & mask_;
  Stripe* chosen = nullptr;
  for (std::size_t i = 0; i < count_ && chosen == nullptr; ++i) {
    Stripe& s = stripes_[(home + i) & mask_];
    if (s.tryLock()) chosen = &s;
  }
  if (chosen == nullptr) {
    chosen = &stripes_[home];
    chosen->lock();
  }
  chosen->stream.Insert(v);
  chosen->touch();
  chosen->unlock();
}

void ConcurrentStream::refresh() const {
  std::uint64_t version = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    version += stripes_[i].version.load(std::memory_order_acquire);
  }
  if (version == mergedVersion_) return;
  // Copied from the stripes one at a time, then combined. The versions are
  // read again under each lock, so the sum kept is that of the states
  // copied: an insert that lands after its stripe was copied makes the next
  // read rebuild.
  version = 0;
  copies_.resize(count_, merged_);
  pointers_.resize(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    Stripe& s = stripes_[i];
    s.lock();
    version += s.version.load(std::memory_order_relaxed);
    copies_[i] = s.stream;
    s.unlock();
    pointers_[i] = &copies_[i];
  }
  merged_ = internal::CombineStreams(bound_, options_, pointers_, /*compress=*/false);
  mergedVersion_ = version;
}

double ConcurrentStream::Query(double q) {
  std::lock_guard<std::mutex> guard(readMutex_);
  refresh();
  return merged_.Query(q);
}

Estimate ConcurrentStream::QueryWithRanks(double q) {
  std::lock_guard<std::mutex> guard(readMutex_);
  refresh();
  return merged_.QueryWithRanks(q);
}

quantile::Samples ConcurrentStream::Samples() {
  std::lock_guard<std::mutex> guard(readMutex_);
  refresh();
  return merged_.Samples();
}

Stream ConcurrentStream::Snapshot() const {
  std::lock_guard<std::mutex> guard(readMutex_);
  refresh();
  return merged_;
}

std::string ConcurrentStream::Serialize() const {
  std::lock_guard<std::mutex> guard(readMutex_);
  refresh();
  return quantile::Serialize(merged_);
}

std::int64_t ConcurrentStream::Count() const {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    Stripe& s = stripes_[i];
    s.lock();
    const std::int64_t c = s.stream.Count();
    s.unlock();
    // Saturates like Stream::Count.
    total = internal::saturatingAdd(total, c);
  }
  return total;
}

void ConcurrentStream::Reset() {
  for (std::size_t i = 0; i < count_; ++i) {
    Stripe& s = stripes_[i];
    s.lock();
    s.stream.Reset();
    s.touch();
    s.unlock();
  }
}

BoundParameters ConcurrentStream::Bound() const { return bound_; }

}  // namespace quantile
