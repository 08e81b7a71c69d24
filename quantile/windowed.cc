#include "quantile/windowed.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "quantile/internal/combine.h"
#include "quantile/internal/slice_ring.h"
#include "quantile/internal/stream_state.h"
#include "quantile/serialize.h"

namespace quantile {
namespace {

// Below this many values in the window, queries go through the combined
// stream, which is exact while every value is pending.
constexpr auto kExactBelow = static_cast<std::int64_t>(internal::kFixedBatch);

}  // namespace

WindowedStream::WindowedStream(Stream prototype, Duration window, std::size_t buckets, Clock clock)
    : clock_(std::move(clock)), closed_(prototype), query_(prototype) {
  slice_ = internal::sliceLength(window, buckets);
  closed_.Reset();
  query_.Reset();
  ring_.assign(internal::bucketCount(buckets), closed_);
  ring_[0] = std::move(prototype);
  sliceStart_ = now();
  sliceEnd_ = sliceStart_ + slice_;
}

void WindowedStream::advance(TimePoint now) {
  if (now < sliceEnd_) return;
  internal::advanceRing(ring_.size(), slice_, now, sliceStart_, current_,
                        [this](std::size_t i) { ring_[i].Reset(); });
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
    closed_ = internal::CombineStreams(Bound(), ring_[0].Options(), closed, /*compress=*/true);
  }
  closedStale_ = false;
  closedListStale_ = true;
}

void WindowedStream::refresh() {
  refreshClosed();
  if (queryVersion_ == version_) return;
  Stream* const both[] = {&closed_, &ring_[current_]};
  query_ = internal::CombineStreams(Bound(), ring_[0].Options(), both, /*compress=*/false);
  queryVersion_ = version_;
}

Estimate WindowedStream::QueryWithRanks(double q, TimePoint now) {
  advance(now);
  refresh();
  return query_.QueryWithRanks(q);
}

double WindowedStream::Query(double q, TimePoint now) {
  if (now >= sliceEnd_) advance(now);
  // Nothing changed since the lists were combined (every change, a new
  // slice included, advances version_): the combined list answers.
  if (combinedVersion_ == version_) return combinedList_.query(q);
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
    const internal::SettledEntries c = internal::settleEntries(closed_);
    if (c.entries.empty()) {
      closedList_.assignUnits(c.pending);
    } else {
      closedList_.assign(c.entries);
    }
    closedListStale_ = false;
    currentVersion_ = combinedVersion_ = ~version_;
  }
  const internal::SettledEntries c = internal::settleEntries(current);
  if (currentVersion_ == version_) {
    // The second query with nothing changed: from now on, the combined list.
    currentList_.repoint(c.entries);
    combinedList_.combine(closedList_, currentList_);
    combinedVersion_ = version_;
    return combinedList_.query(q);
  }
  // The current bucket's entries, read in place, in a rank list of their
  // own; the query searches both lists as they are.
  if (c.entries.empty()) {
    currentList_.assignUnits(c.pending);
  } else {
    currentList_.assign(c.entries, c.exactWidths);
  }
  currentVersion_ = version_;
  return internal::queryCombined(closedList_, currentList_, q);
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
    total = internal::saturatingAdd(total, c);
  }
  return total;
}

void WindowedStream::Reset() {
  for (Stream& s : ring_) s.Reset();
  closedStale_ = true;
  ++version_;
}

}  // namespace quantile
