#include "quantile/internal/combine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quantile/internal/buffer.h"
#include "quantile/internal/stream_state.h"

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

}  // namespace quantile
