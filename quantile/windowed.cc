#include "quantile/windowed.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "quantile/concurrent.h"
#include "quantile/serialize.h"

namespace quantile {
namespace {

// Below this many values in the window, queries go through the combined
// stream, which is exact while every value is pending.
constexpr std::int64_t kExactBelow = 500;

}  // namespace

WindowedStream::WindowedStream(Stream prototype, Duration window, std::size_t buckets, Clock clock)
    : clock_(std::move(clock)), closed_(prototype), query_(prototype) {
  const auto count = static_cast<Duration::rep>(std::max<std::size_t>(buckets, 1));
  slice_ = std::max(window / count, Duration(1));
  closed_.Reset();
  query_.Reset();
  ring_.assign(static_cast<std::size_t>(count), closed_);
  ring_[0] = std::move(prototype);
  sliceStart_ = now();
  sliceEnd_ = sliceStart_ + slice_;
}

void WindowedStream::advance(TimePoint now) {
  if (now < sliceEnd_) return;
  // Whole slices since the current one began: at least 1 here, and no
  // overflow, as the product below is at most now - sliceStart_.
  const auto elapsed = (now - sliceStart_) / slice_;
  const auto size = static_cast<Duration::rep>(ring_.size());
  if (elapsed >= size) {
    for (Stream& s : ring_) s.Reset();
  } else {
    for (Duration::rep k = 0; k < elapsed; ++k) {
      current_ = (current_ + 1) % ring_.size();
      ring_[current_].Reset();
    }
  }
  sliceStart_ += slice_ * elapsed;
  sliceEnd_ = sliceStart_ + slice_;
  closedStale_ = true;
  ++version_;
}

void WindowedStream::refreshClosed() {
  if (!closedStale_) return;
  // Oldest first: the bucket after the current one is the oldest.
  std::vector<Stream*> closed;
  for (std::size_t k = 1; k < ring_.size(); ++k) {
    closed.push_back(&ring_[(current_ + k) % ring_.size()]);
  }
  if (closed.empty()) {
    closed_.Reset();
  } else {
    closed_ = internal::CombineStreams(Bound(), closed, /*compress=*/true);
  }
  closedStale_ = false;
  closedListStale_ = true;
}

void WindowedStream::refresh() {
  refreshClosed();
  if (queryVersion_ == version_) return;
  Stream* const both[] = {&closed_, &ring_[current_]};
  query_ = internal::CombineStreams(Bound(), both, /*compress=*/false);
  queryVersion_ = version_;
}

void WindowedStream::RankList::assign(const quantile::Samples& samples) {
  value.clear();
  low.clear();
  high.clear();
  double rank = 0;
  for (const Sample& e : samples) {
    rank += e.Width;
    value.push_back(e.Value);
    low.push_back(rank);
    high.push_back(rank + e.Delta);
  }
  total = rank;
}

void WindowedStream::RankList::combine(const RankList& a, const RankList& b) {
  value.clear();
  low.clear();
  high.clear();
  // Walks both lists in ascending order. Past entry i - 1 of a list (and
  // before entry i) the count of its values at or below the walk's value
  // lies in [low[i - 1], high[i] - 1] (0 before the first entry; its total
  // past the last); an entry's own range is [low[i], high[i]]. The sums of
  // both lists' ranges bound the combined rank.
  const auto below = [](const RankList& l, std::size_t i) { return i == 0 ? 0 : l.low[i - 1]; };
  const auto above = [](const RankList& l, std::size_t i) {
    return i == l.value.size() ? l.total : l.high[i] - 1;
  };
  std::size_t i = 0, j = 0;
  while (i < a.value.size() || j < b.value.size()) {
    const bool fromA = j == b.value.size() || (i < a.value.size() && !(b.value[j] < a.value[i]));
    if (fromA) {
      value.push_back(a.value[i]);
      low.push_back(a.low[i] + below(b, j));
      high.push_back(a.high[i] + above(b, j));
      ++i;
    } else {
      value.push_back(b.value[j]);
      low.push_back(b.low[j] + below(a, i));
      high.push_back(b.high[j] + above(a, i));
      ++j;
    }
  }
  total = a.total + b.total;
}

double WindowedStream::RankList::query(double q) const {
  // As Stream::Query: NaN answers the largest value kept, q outside [0, 1]
  // the nearest end.
  if (q != q) return value.back();
  const double r = (q < 0 ? 0 : q > 1 ? 1 : q) * total;
  // The entry whose rank range reaches least far from r, among the two on
  // either side of where the lowest rank passes r.
  const auto past =
      static_cast<std::size_t>(std::upper_bound(low.begin(), low.end(), r) - low.begin());
  const std::size_t first = past >= 2 ? past - 2 : 0;
  const std::size_t last = std::min(past + 2, value.size());
  double best = value[first];
  double bestError = std::numeric_limits<double>::infinity();
  for (std::size_t k = first; k < last; ++k) {
    const double error = std::max(r - low[k], high[k] - r);
    if (error < bestError) {
      bestError = error;
      best = value[k];
    }
  }
  return best;
}

double WindowedStream::Query(double q, TimePoint now) {
  advance(now);
  refreshClosed();
  Stream& current = ring_[current_];
  // One side empty: that stream answers, as itself.
  if (closed_.Count() == 0) return current.Query(q);
  if (current.Count() == 0) return closed_.Query(q);
  // Few values: the combined stream, which answers exactly while every
  // value is still pending.
  if (closed_.Count() + current.Count() < kExactBelow) {
    refresh();
    return query_.Query(q);
  }
  if (closedListStale_) {
    closedList_.assign(closed_.Samples());
    closedListStale_ = false;
    listVersion_ = ~version_;
  }
  if (listVersion_ != version_) {
    currentList_.assign(current.Samples());
    combinedList_.combine(closedList_, currentList_);
    listVersion_ = version_;
  }
  return combinedList_.query(q);
}

quantile::Samples WindowedStream::Samples(TimePoint now) {
  advance(now);
  refresh();
  return query_.Samples();
}

Stream WindowedStream::Snapshot(TimePoint now) {
  advance(now);
  refresh();
  return query_;
}

std::string WindowedStream::Serialize(TimePoint now) {
  advance(now);
  refresh();
  return quantile::Serialize(query_);
}

std::int64_t WindowedStream::Count(TimePoint now) {
  advance(now);
  std::int64_t total = 0;
  for (const Stream& s : ring_) {
    const std::int64_t c = s.Count();
    total = c > INT64_MAX - total ? INT64_MAX : total + c;
  }
  return total;
}

void WindowedStream::Reset() {
  for (Stream& s : ring_) s.Reset();
  closedStale_ = true;
  ++version_;
}

}  // namespace quantile
