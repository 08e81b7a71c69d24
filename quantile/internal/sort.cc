#include "quantile/internal/sort.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quantile/internal/buffer.h"
#include "quantile/internal/sort_network.h"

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
  std::uint64_t a[kFixedBatch];
  std::uint64_t b[kFixedBatch];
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

// Sorts by a 16-bit key linear in the value: two counting passes (low byte,
// then high byte) order the values by key, which typical data (values spread
// over their range) leaves almost free of ties; runs of equal keys that are
// long are radix-sorted, and one insertion pass orders the few short ones.
// The key is monotone in the value, so the order is right whatever the
// distribution.
constexpr double keyLevels = 65535;

void keySort(std::span<double> values, double lo, double scale) {
  const std::size_t n = values.size();
  constexpr std::size_t longRun = 24;
  std::uint16_t keys[kFixedBatch];
  std::uint16_t keysByLow[kFixedBatch];
  double byLow[kFixedBatch];
  double sorted[kFixedBatch];
  std::uint16_t low[256] = {};
  std::uint16_t high[256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const double x = (values[i] - lo) * scale;
    const std::uint16_t k = static_cast<std::uint16_t>(x < keyLevels ? x : keyLevels);
    keys[i] = k;
    ++low[k & 0xff];
    ++high[k >> 8];
  }
  std::uint16_t lowSum = 0;
  std::uint16_t highSum = 0;
  for (std::size_t d = 0; d < 256; ++d) {
    const std::uint16_t l = low[d];
    const std::uint16_t h = high[d];
    low[d] = lowSum;
    high[d] = highSum;
    lowSum = static_cast<std::uint16_t>(lowSum + l);
    highSum = static_cast<std::uint16_t>(highSum + h);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t at = low[keys[i] & 0xff]++;
    keysByLow[at] = keys[i];
    byLow[at] = values[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t at = high[keysByLow[i] >> 8]++;
    keys[at] = keysByLow[i];
    sorted[at] = byLow[i];
  }
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && keys[j] == keys[i]) ++j;
    if (j - i > longRun) radixSort({sorted + i, j - i});
    i = j;
  }
  // Every value is now at most longRun places from where it belongs.
  for (std::size_t i = 1; i < n; ++i) {
    const double v = sorted[i];
    std::size_t j = i;
    for (; j > 0 && v < sorted[j - 1]; --j) sorted[j] = sorted[j - 1];
    sorted[j] = v;
  }
  std::copy(sorted, sorted + n, values.begin());
}

// In values sorted under `<` the zeros form one run, with -0 and +0 in any
// order; this puts the run's -0s first. Values whose range leaves out zero
// cost two comparisons; others one binary search and a pass over the zeros.
void orderZeros(std::span<double> values) {
  const std::size_t n = values.size();
  if (!(values[0] <= 0 && values[n - 1] >= 0)) return;
  double* const first = std::lower_bound(values.data(), values.data() + n, 0.0);
  double* const end = values.data() + n;
  double* last = first;
  std::size_t negative = 0;
  for (; last != end && *last == 0; ++last) negative += std::signbit(*last);
  std::fill(first, first + negative, -0.0);
  std::fill(first + negative, last, 0.0);
}

}  // namespace

namespace {

void sortBuffer(std::span<double> values, std::size_t room, bool network) {
  const std::size_t n = values.size();
  assert(n <= kFixedBatch);
  if (n < 2) return;

  // Runs that are already in order, the common case for streams of
  // timestamps and counters, cost one short-circuiting pass.
  // The scans compare with `<`, which takes -0 and +0 for equal, so the
  // zeros of such a run are put in order afterwards.
  std::size_t i = 1;
  while (i < n && !(values[i] < values[i - 1])) ++i;
  if (i == n) {
    orderZeros(values);
    return;
  }
  if (i == 1) {
    while (i < n && !(values[i - 1] < values[i])) ++i;
    if (i == n) {
      std::reverse(values.begin(), values.end());
      orderZeros(values);
      return;
    }
  }
  if (n < 32) {
    std::sort(values.begin(), values.end());
    orderZeros(values);
    return;
  }
  // The network orders its zeros itself.
  if (network && sortByNetwork(values, room)) return;
  double lo = values[0];
  double hi = values[0];
  for (std::size_t j = 1; j < n; ++j) {
    lo = values[j] < lo ? values[j] : lo;
    hi = values[j] > hi ? values[j] : hi;
  }
  // The key needs a finite, non-zero range and a finite scale.
  const double scale = keyLevels / (hi - lo);
  if (std::isfinite(scale) && scale > 0) {
    keySort(values, lo, scale);
    orderZeros(values);
  } else {
    // The bit patterns already put -0 before +0.
    radixSort(values);
  }
}

// Merges the ascending runs [a, aEnd) and [b, bEnd) into `out`, taking from
// `a` on ties, without a branch on the comparison.
void mergeRuns(const double* a, const double* aEnd, const double* b, const double* bEnd,
               double* out) {
  if (a != aEnd && b != bEnd && !(*b < aEnd[-1])) {
    // Already in order: the common case for ordered streams.
    out = std::copy(a, aEnd, out);
    std::copy(b, bEnd, out);
    return;
  }
  while (a != aEnd && b != bEnd) {
    const bool takeB = *b < *a;
    *out++ = takeB ? *b : *a;
    a += static_cast<std::size_t>(!takeB);
    b += static_cast<std::size_t>(takeB);
  }
  out = std::copy(a, aEnd, out);
  std::copy(b, bEnd, out);
}

// Sorts a list longer than a buffer: blocks of kBlock values, each sorted
// as a buffer is, then merged pairwise, bottom up, through a scratch list.
// The merges compare with `<`, so the zeros are put in order at the end.
void sortLong(std::span<double> values) {
  constexpr std::size_t kBlock = 256;
  const std::size_t n = values.size();
  std::size_t ascending = 1;
  while (ascending < n && !(values[ascending] < values[ascending - 1])) ++ascending;
  if (ascending == n) {
    orderZeros(values);
    return;
  }
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t size = std::min(kBlock, n - i);
    sortBuffer({values.data() + i, size}, size, true);
  }
  std::vector<double> scratch(n);
  double* from = values.data();
  double* to = scratch.data();
  for (std::size_t run = kBlock; run < n; run *= 2) {
    for (std::size_t i = 0; i < n; i += 2 * run) {
      const std::size_t mid = std::min(i + run, n);
      const std::size_t end = std::min(i + 2 * run, n);
      mergeRuns(from + i, from + mid, from + mid, from + end, to + i);
    }
    std::swap(from, to);
  }
  if (from != values.data()) std::copy(from, from + n, values.data());
  orderZeros(values);
}

}  // namespace

void sortValues(std::span<double> values) {
  if (values.size() > kFixedBatch) return sortLong(values);
  sortBuffer(values, values.size(), true);
}

void sortValues(std::span<double> values, std::size_t room) {
  if (values.size() > kFixedBatch) return sortLong(values);
  sortBuffer(values, room, true);
}

void sortValuesPortably(std::span<double> values) { sortBuffer(values, values.size(), false); }

}  // namespace quantile::internal
