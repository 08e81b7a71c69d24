#include "quantile/sort.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "quantile/buffer.h"

namespace quantile::internal {
namespace {

// Maps a double to an unsigned key whose order is the double's order: flip
// every bit of negatives, only the sign bit of non-negatives.
std::uint64_t toKey(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const std::uint64_t mask = -(bits >> 63) | (std::uint64_t{1} << 63);
  return bits ^ mask;
}

double fromKey(std::uint64_t key) {
  const std::uint64_t mask = ((key >> 63) - 1) | (std::uint64_t{1} << 63);
  return std::bit_cast<double>(key ^ mask);
}

// LSD radix sort on the bit patterns, eight bits at a time; for any input.
void radixSort(std::span<double> values) {
  const std::size_t n = values.size();
  std::uint64_t a[buffer::capacity];
  std::uint64_t b[buffer::capacity];
  // All eight digit histograms in one pass.
  std::uint16_t counts[8][256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = toKey(values[i]);
    a[i] = k;
    for (int d = 0; d < 8; ++d) ++counts[d][(k >> (8 * d)) & 0xff];
  }
  std::uint64_t* from = a;
  std::uint64_t* to = b;
  for (int d = 0; d < 8; ++d) {
    std::uint16_t* c = counts[d];
    const int shift = 8 * d;
    // A digit that every key shares moves nothing.
    if (c[(from[0] >> shift) & 0xff] == n) continue;
    std::uint16_t sum = 0;
    for (int j = 0; j < 256; ++j) {
      const std::uint16_t cj = c[j];
      c[j] = sum;
      sum = static_cast<std::uint16_t>(sum + cj);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = from[i];
      to[c[(k >> shift) & 0xff]++] = k;
    }
    std::swap(from, to);
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = fromKey(from[i]);
}

// Sorts by a bucket index linear in the value, so that typical data (values
// spread over their range) lands about one value a bucket; buckets that
// collect many values are radix-sorted, and one insertion pass orders the
// few values that share a small bucket. The index is monotone in the value,
// so the buckets are in order whatever the distribution.
constexpr std::size_t buckets = 512;

void bucketSort(std::span<double> values, double lo, double scale) {
  const std::size_t n = values.size();
  constexpr std::size_t largeBucket = 24;
  std::uint16_t index[buffer::capacity];
  std::uint16_t start[buckets + 1] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::size_t>((values[i] - lo) * scale);
    index[i] = static_cast<std::uint16_t>(std::min(b, buckets - 1));
    ++start[index[i] + 1];
  }
  for (std::size_t b = 0; b < buckets; ++b) start[b + 1] = static_cast<std::uint16_t>(start[b + 1] + start[b]);
  double sorted[buffer::capacity];
  std::uint16_t next[buckets];
  std::copy(start, start + buckets, next);
  for (std::size_t i = 0; i < n; ++i) sorted[next[index[i]]++] = values[i];
  for (std::size_t b = 0; b < buckets; ++b) {
    if (static_cast<std::size_t>(start[b + 1] - start[b]) > largeBucket) {
      radixSort({sorted + start[b], static_cast<std::size_t>(start[b + 1] - start[b])});
    }
  }
  // Every value is now at most largeBucket places from where it belongs.
  for (std::size_t i = 1; i < n; ++i) {
    const double v = sorted[i];
    std::size_t j = i;
    for (; j > 0 && v < sorted[j - 1]; --j) sorted[j] = sorted[j - 1];
    sorted[j] = v;
  }
  std::copy(sorted, sorted + n, values.begin());
}

}  // namespace

void sortValues(std::span<double> values) {
  const std::size_t n = values.size();
  assert(n <= buffer::capacity);
  if (n < 2) return;

  // Runs that are already in order, the common case for streams of
  // timestamps and counters, cost one short-circuiting pass.
  std::size_t i = 1;
  while (i < n && !(values[i] < values[i - 1])) ++i;
  if (i == n) return;
  if (i == 1) {
    while (i < n && !(values[i - 1] < values[i])) ++i;
    if (i == n) {
      std::reverse(values.begin(), values.end());
      return;
    }
  }
  double lo = values[0];
  double hi = values[0];
  for (std::size_t j = 1; j < n; ++j) {
    lo = values[j] < lo ? values[j] : lo;
    hi = values[j] > hi ? values[j] : hi;
  }
  if (n < 32) {
    std::sort(values.begin(), values.end());
    return;
  }
  // The bucket index needs a finite, non-zero range and a finite scale.
  const double scale = static_cast<double>(buckets - 1) / (hi - lo);
  if (std::isfinite(scale) && scale > 0) {
    bucketSort(values, lo, scale);
  } else {
    radixSort(values);
  }
}

}  // namespace quantile::internal
