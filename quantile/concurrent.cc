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
    std::sort(l.begin(), l.end(),
              [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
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
    const double next = e.index + 1 < l.size()
                            ? ownLow + l[e.index + 1].Width + l[e.index + 1].Delta - 1
                            : total[i];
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
