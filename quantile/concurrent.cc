#include "quantile/concurrent.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "quantile/internal/stream_state.h"

namespace quantile {
namespace internal {

Stream CombineStreams(const BoundParameters& bound, std::span<const Stream* const> streams) {
  std::size_t nonEmpty = 0;
  const Stream* only = nullptr;
  for (const Stream* p : streams) {
    const Stream& s = *p;
    if (s.Count() != 0) {
      ++nonEmpty;
      only = &s;
    }
  }
  if (nonEmpty == 1) return *only;
  if (streams.empty()) return NewLowBiased(0);
  Stream out = *streams[0];
  out.Reset();
  if (nonEmpty == 0) return out;

  // All values still pending, fewer than a buffer: inserted as they are, the
  // combination answers exactly.
  std::vector<StreamState> states;
  states.reserve(streams.size());
  std::size_t pending = 0;
  bool anyEntries = false;
  for (const Stream* p : streams) {
    const Stream& s = *p;
    if (s.Count() == 0) continue;
    states.push_back(exportState(s));
    pending += states.back().pending.size();
    anyEntries = anyEntries || !states.back().entries.empty();
  }
  if (!anyEntries && pending < Buffer::capacity) {
    for (const StreamState& st : states) {
      for (double v : st.pending) out.Insert(v);
    }
    return out;
  }

  // Each stream's entries with its pending values merged in, ascending.
  struct Entry {
    double value;
    std::size_t list;
    std::size_t index;
  };
  std::vector<quantile::Samples> lists;
  std::vector<Entry> all;
  for (const Stream* p : streams) {
    const Stream& s = *p;
    if (s.Count() == 0) continue;
    Stream copy = s;
    lists.push_back(copy.Samples());
    quantile::Samples& l = lists.back();
    std::sort(l.begin(), l.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
    for (std::size_t i = 0; i < l.size(); ++i) all.push_back({l[i].Value, lists.size() - 1, i});
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Entry& a, const Entry& b) { return a.value < b.value; });

  // For stream i, after its entries [0, j) have been passed, the count of
  // its values at or below the sweep's value lies in [lower[i], upper[i]]:
  // lower is the lowest rank of entry j - 1, upper one less than the highest
  // rank of entry j (or the stream's count past its last entry). The sums
  // over the streams bound the combined rank.
  const std::size_t k = lists.size();
  std::vector<double> rmin(k, 0), lower(k, 0), upper(k, 0), total(k, 0);
  for (std::size_t i = 0; i < k; ++i) {
    for (const Sample& e : lists[i]) total[i] += e.Width;
    upper[i] = lists[i][0].Width + lists[i][0].Delta - 1;
  }
  double lowerSum = 0, upperSum = 0, grand = 0;
  for (std::size_t i = 0; i < k; ++i) {
    upperSum += upper[i];
    grand += total[i];
  }
  StreamState state;
  state.bound = bound;
  state.entries.reserve(all.size());
  bool whole = true;
  for (const Entry& e : all) {
    const std::size_t i = e.list;
    const Sample& s = lists[i][e.index];
    const double ownLow = rmin[i] + s.Width;
    const double ownHigh = ownLow + s.Delta;
    const double low = lowerSum - lower[i] + ownLow;
    const double high = upperSum - upper[i] + ownHigh;
    state.entries.push_back({s.Value, s.Width, std::max(high - low, 0.0)});
    whole = whole && s.Width == std::floor(s.Width);
    // Past this entry.
    rmin[i] = ownLow;
    lowerSum += ownLow - lower[i];
    lower[i] = ownLow;
    const quantile::Samples& l = lists[i];
    const double next =
        e.index + 1 < l.size() ? ownLow + l[e.index + 1].Width + l[e.index + 1].Delta - 1 : total[i];
    upperSum += next - upper[i];
    upper[i] = next;
  }
  state.total = grand;
  state.wholeWidths = whole;
  state.compressed = false;
  state.cleanPrefix = 0;
  if (checkState(state)) {
    // Not reachable for streams of one bound; merging is the safe fallback.
    for (const Stream* p : streams) {
    const Stream& s = *p;
      if (s.Count() != 0) static_cast<void>(out.Merge(s));
    }
    return out;
  }
  return importState(std::move(state));
}

}  // namespace internal

namespace {

// Threads are numbered in the order they first insert into any
// ConcurrentStream; a thread's number picks its first stripe in every one.
// Stored as number + 1 so that 0 means "not yet numbered".
std::atomic<std::uint32_t> nextThread{0};
thread_local std::uint32_t threadNumber = 0;

std::uint32_t currentThreadNumber() {
  if (threadNumber == 0) threadNumber = nextThread.fetch_add(1, std::memory_order_relaxed) + 1;
  return threadNumber - 1;
}

std::size_t defaultStripes() {
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(std::bit_ceil(threads), 4, 64);
}

}  // namespace

// One stripe: a stream behind a spin lock, alone on its cache lines.
struct alignas(64) ConcurrentStream::Stripe {
  Stripe() : stream(NewLowBiased(0)) {}

  bool tryLock() {
    return !locked.load(std::memory_order_relaxed) &&
           !locked.exchange(true, std::memory_order_acquire);
  }
  void lock() {
    // Spins briefly, then yields: the holder may be in a flush (tens of
    // microseconds) or descheduled on a machine with few cores.
    for (int spins = 0; !tryLock(); ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
  void unlock() { locked.store(false, std::memory_order_release); }
  // Marks a change to `stream`. REQUIRES: the lock held (one writer), so a
  // load and a store suffice; readers load it without the lock.
  void touch() { version.store(version.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  std::atomic<bool> locked{false};
  // How many changes `stream` has had: lets readers see that nothing changed
  // without taking the lock.
  std::atomic<std::uint64_t> version{0};
  Stream stream;
};

ConcurrentStream::ConcurrentStream(Stream prototype, std::size_t stripes)
    : count_(std::bit_ceil(std::clamp<std::size_t>(stripes == 0 ? defaultStripes() : stripes, 1,
                                                   std::size_t{1} << 16))),
      mask_(count_ - 1),
      bound_(prototype.Bound()),
      merged_(prototype) {
  stripes_ = std::make_unique<Stripe[]>(count_);
  Stream empty = prototype;
  empty.Reset();
  for (std::size_t i = 1; i < count_; ++i) stripes_[i].stream = empty;
  stripes_[0].stream = std::move(prototype);
  stripes_[0].touch();
}

ConcurrentStream::~ConcurrentStream() = default;

ConcurrentStream::Stripe& ConcurrentStream::lockStripe() {
  const std::size_t home = currentThreadNumber() & mask_;
  if (stripes_[home].tryLock()) return stripes_[home];
  for (std::size_t i = 1; i < count_; ++i) {
    Stripe& s = stripes_[(home + i) & mask_];
    if (s.tryLock()) return s;
  }
  stripes_[home].lock();
  return stripes_[home];
}

void ConcurrentStream::Insert(double v) {
  if (v != v) return;
  Stripe& s = lockStripe();
  s.stream.Insert(v);
  s.touch();
  s.unlock();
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
  merged_ = internal::CombineStreams(bound_, pointers_);
  mergedVersion_ = version;
}

double ConcurrentStream::Query(double q) {
  std::lock_guard<std::mutex> guard(readMutex_);
  refresh();
  return merged_.Query(q);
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

std::int64_t ConcurrentStream::Count() const {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    Stripe& s = stripes_[i];
    s.lock();
    const std::int64_t c = s.stream.Count();
    s.unlock();
    // Saturates like Stream::Count.
    total = c > INT64_MAX - total ? INT64_MAX : total + c;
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
