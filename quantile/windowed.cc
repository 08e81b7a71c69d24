#include "quantile/windowed.h"

#include <algorithm>
#include <utility>

#include "quantile/concurrent.h"

namespace quantile {

WindowedStream::WindowedStream(Stream prototype, Duration window, std::size_t buckets, Clock clock)
    : clock_(std::move(clock)), closed_(prototype), query_(prototype) {
  const auto count = static_cast<Duration::rep>(std::max<std::size_t>(buckets, 1));
  slice_ = std::max(window / count, Duration(1));
  closed_.Reset();
  query_.Reset();
  ring_.assign(static_cast<std::size_t>(count), closed_);
  ring_[0] = std::move(prototype);
  sliceStart_ = clock_();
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
  changed_ = true;
}

void WindowedStream::refresh() {
  if (!changed_) return;
  const BoundParameters bound = Bound();
  if (closedStale_) {
    // Oldest first: the bucket after the current one is the oldest.
    std::vector<const Stream*> closed;
    for (std::size_t k = 1; k < ring_.size(); ++k) {
      closed.push_back(&ring_[(current_ + k) % ring_.size()]);
    }
    if (closed.empty()) {
      closed_.Reset();
    } else {
      closed_ = internal::CombineStreams(bound, closed);
    }
    closedStale_ = false;
  }
  const Stream* both[] = {&closed_, &ring_[current_]};
  query_ = internal::CombineStreams(bound, both);
  changed_ = false;
}

double WindowedStream::Query(double q, TimePoint now) {
  advance(now);
  refresh();
  return query_.Query(q);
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
  changed_ = true;
}

}  // namespace quantile
