#include "quantile/concurrent.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "quantile/internal/stream_state.h"
#include "quantile/serialize.h"

namespace quantile {
namespace internal {

Stream CombineStreams(const BoundParameters& bound, std::span<Stream* const> streams,
                      bool compress) {
  std::vector<Stream*> live;
  std::int64_t count = 0;
  for (Stream* s : streams) {
    if (const std::int64_t c = s->Count(); c != 0) {
      live.push_back(s);
      count = c > INT64_MAX - count ? INT64_MAX : count + c;
    }
  }
  if (live.size() == 1) return *live[0];
  Stream out = emptyStreamOf(bound);
  if (live.empty()) return out;

  // All values still pending, fewer than a buffer: inserted as they are, the
  // combination answers exactly.
  if (count < static_cast<std::int64_t>(Buffer::capacity)) {
    std::vector<StreamState> states;
    bool anyEntries = false;
    for (const Stream* s : live) {
      states.push_back(exportState(*s));
      anyEntries = anyEntries || !states.back().entries.empty();
    }
    if (!anyEntries) {
      for (const StreamState& st : states) {
        for (double v : st.pending) out.Insert(v);
      }
      return out;
    }
  }

  // Each stream's entries, its pending values merged in (Samples flushes),
  // ascending: sorted already once flushed, and sorted here otherwise.
  const std::size_t k = live.size();
  std::vector<quantile::Samples> lists(k);
  std::size_t entries = 0;
  const auto byValue = [](const Sample& a, const Sample& b) { return a.Value < b.Value; };
  for (std::size_t i = 0; i < k; ++i) {
    lists[i] = live[i]->Samples();
    if (!std::is_sorted(lists[i].begin(), lists[i].end(), byValue)) {
      std::sort(lists[i].begin(), lists[i].end(), byValue);
    }
    entries += lists[i].size();
  }

  // For stream i, after its entries [0, j) have been passed, the count of
  // its values at or below the sweep's value lies in [lower[i], upper[i]]:
  // lower is the lowest rank of entry j - 1, upper one less than the highest
  // rank of entry j (or the stream's count past its last entry). The sums
  // over the streams bound the combined rank. The sweep visits the entries
  // of all lists in ascending order (a k-way merge through a heap of list
  // numbers, the smallest next value on top).
  std::vector<double> lower(k, 0), upper(k, 0), total(k, 0);
  std::vector<std::size_t> next(k, 0);
  double lowerSum = 0, upperSum = 0, grand = 0;
  for (std::size_t i = 0; i < k; ++i) {
    for (const Sample& e : lists[i]) total[i] += e.Width;
    upper[i] = lists[i][0].Width + lists[i][0].Delta - 1;
    upperSum += upper[i];
    grand += total[i];
  }
  std::vector<std::size_t> heap(k);
  for (std::size_t i = 0; i < k; ++i) heap[i] = i;
  const auto later = [&](std::size_t a, std::size_t b) {
    return lists[b][next[b]].Value < lists[a][next[a]].Value;
  };
  std::make_heap(heap.begin(), heap.end(), later);

  StreamState state;
  state.bound = bound;
  state.entries.reserve(entries);
  bool whole = true;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::size_t i = heap.back();
    const quantile::Samples& l = lists[i];
    const Sample& s = l[next[i]];
    const double ownLow = lower[i] + s.Width;
    const double ownHigh = ownLow + s.Delta;
    const double low = lowerSum - lower[i] + ownLow;
    const double high = upperSum - upper[i] + ownHigh;
    state.entries.push_back({s.Value, s.Width, std::max(high - low, 0.0)});
    whole = whole && s.Width == std::floor(s.Width);
    // Past this entry.
    lowerSum += ownLow - lower[i];
    lower[i] = ownLow;
    ++next[i];
    const double up =
        next[i] < l.size() ? ownLow + l[next[i]].Width + l[next[i]].Delta - 1 : total[i];
    upperSum += up - upper[i];
    upper[i] = up;
    if (next[i] < l.size()) {
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
  }
  state.total = grand;
  state.wholeWidths = whole;
  // Without `compress`, marked compressed when the state allows it: a
  // compression pass would only fold entries, the answers hold the bound
  // without it, and the next merge of new values into the result runs one.
  state.compressed = !compress && whole && grand < 0x1p53;
  state.cleanPrefix = 0;
  if (checkState(state)) {
    // Not reachable for streams of one bound; merging is the safe fallback.
    for (const Stream* s : live) static_cast<void>(out.Merge(*s));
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
  merged_ = internal::CombineStreams(bound_, pointers_, /*compress=*/false);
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
