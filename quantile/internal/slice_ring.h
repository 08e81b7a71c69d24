// quantile: the ring of time slices both windowed streams keep, one bucket a
// slice: how long a slice is, and which buckets a new slice empties.

#ifndef QUANTILE_INTERNAL_SLICE_RING_H_
#define QUANTILE_INTERNAL_SLICE_RING_H_

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstddef>

namespace quantile::internal {

using SliceDuration = std::chrono::steady_clock::duration;
using SliceTime = std::chrono::steady_clock::time_point;

// The longest window: about 73 years, so that the end of a slice (its start
// plus its length) stays far inside the clock's range.
inline constexpr SliceDuration kLongestWindow = SliceDuration::max() / 4;

// The number of buckets (at least 1) and the slice of each: window / buckets,
// at least one tick and at most kLongestWindow / buckets.
// REQUIRES: window > 0 (checked in debug builds; otherwise a window of 0 or
// less is taken as the shortest, one tick a bucket).
inline std::size_t bucketCount(std::size_t buckets) { return std::max<std::size_t>(buckets, 1); }
inline SliceDuration sliceLength(SliceDuration window, std::size_t buckets) {
  assert(window > SliceDuration::zero() && "a window must be longer than 0");
  const auto count = static_cast<SliceDuration::rep>(bucketCount(buckets));
  return std::clamp(window / count, SliceDuration(1), kLongestWindow / count);
}

// Moves a ring of `size` buckets, whose current slice began at `start`, on
// to the slice holding `now`: every slice begun since empties the bucket
// after the current one (`reset(i)`) and makes it current, and when as many
// slices as buckets have begun, every bucket is emptied once. So a long idle
// period costs at most `size` resets. REQUIRES: now >= start + slice.
template <typename Reset>
void advanceRing(std::size_t size, SliceDuration slice, SliceTime now, SliceTime& start,
                 std::size_t& current, Reset reset) {
  // Whole slices since the current one began: at least 1 here, and no
  // overflow, as the product below is at most now - start.
  const auto elapsed = (now - start) / slice;
  if (elapsed >= static_cast<SliceDuration::rep>(size)) {
    for (std::size_t i = 0; i < size; ++i) reset(i);
  } else {
    for (SliceDuration::rep k = 0; k < elapsed; ++k) {
      current = (current + 1) % size;
      reset(current);
    }
  }
  start += slice * elapsed;
}

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_SLICE_RING_H_
