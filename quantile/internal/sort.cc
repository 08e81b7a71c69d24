#include "quantile/internal/sort.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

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
// `a` and `b` hold values.size() keys each; Count holds values.size().
template <typename Count>
void radixSortWith(std::span<double> values, std::uint64_t* a, std::uint64_t* b) {
  const std::size_t n = values.size();
  // All eight digit histograms in one pass.
  Count counts[8][256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = toKey(values[i]);
    a[i] = k;
    for (int d = 0; d < 8; ++d) ++counts[d][(k >> (8 * d)) & 0xff];
  }
  std::uint64_t* from = a;
  std::uint64_t* to = b;
  for (int d = 0; d < 8; ++d) {
    Count* c = counts[d];
    const int shift = 8 * d;
    // A digit that every key shares moves nothing.
    if (c[(from[0] >> shift) & 0xff] == n) continue;
    Count sum = 0;
    for (int j = 0; j < 256; ++j) {
      const Count cj = c[j];
      c[j] = sum;
      sum = static_cast<Count>(sum + cj);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = from[i];
      to[c[(k >> shift) & 0xff]++] = k;
    }
    std::swap(from, to);
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = fromKey(from[i]);
}

// Scratch on the stack for a buffer, on the heap past it.
void radixSort(std::span<double> values) {
  const std::size_t n = values.size();
  if (n <= kFixedBatch) {
    std::uint64_t a[kFixedBatch];
    std::uint64_t b[kFixedBatch];
    radixSortWith<std::uint16_t>(values, a, b);
  } else {
    const auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(2 * n);
    radixSortWith<std::uint32_t>(values, keys.get(), keys.get() + n);
  }
}

// Sorts by a 16-bit key linear in the value: two counting passes (low byte,
// then high byte) order the values by key, which typical data (values spread
// over their range) leaves almost free of ties; runs of equal keys that are
// long are radix-sorted, and one insertion pass orders the few short ones.
// The key is monotone in the value, so the order is right whatever the
// distribution.
constexpr double keyLevels = 65535;

// The scratch of keySort: values.size() of each. The values themselves
// take the second pass's output.
struct KeyScratch {
  std::uint16_t* keys;
  std::uint16_t* keysByLow;
  double* byLow;
};

template <typename Count>
void keySortWith(std::span<double> values, double lo, double scale, const KeyScratch& s) {
  const std::size_t n = values.size();
  constexpr std::size_t longRun = 24;
  std::uint16_t* const keys = s.keys;
  double* const sorted = values.data();
  Count low[256] = {};
  Count high[256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const double x = (values[i] - lo) * scale;
    const std::uint16_t k = static_cast<std::uint16_t>(x < keyLevels ? x : keyLevels);
    keys[i] = k;
    ++low[k & 0xff];
    ++high[k >> 8];
  }
  Count lowSum = 0;
  Count highSum = 0;
  for (std::size_t d = 0; d < 256; ++d) {
    const Count l = low[d];
    const Count h = high[d];
    low[d] = lowSum;
    high[d] = highSum;
    lowSum = static_cast<Count>(lowSum + l);
    highSum = static_cast<Count>(highSum + h);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Count at = low[keys[i] & 0xff]++;
    s.keysByLow[at] = keys[i];
    s.byLow[at] = values[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Count at = high[s.keysByLow[i] >> 8]++;
    keys[at] = s.keysByLow[i];
    sorted[at] = s.byLow[i];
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
}

void keySort(std::span<double> values, double lo, double scale) {
  const std::size_t n = values.size();
  if (n <= kFixedBatch) {
    std::uint16_t keys[kFixedBatch];
    std::uint16_t keysByLow[kFixedBatch];
    double byLow[kFixedBatch];
    keySortWith<std::uint16_t>(values, lo, scale, {keys, keysByLow, byLow});
  } else {
    // Left uninitialised: every slot is written before it is read.
    const auto keys = std::make_unique_for_overwrite<std::uint16_t[]>(2 * n);
    const auto byLow = std::make_unique_for_overwrite<double[]>(n);
    keySortWith<std::uint32_t>(values, lo, scale, {keys.get(), keys.get() + n, byLow.get()});
  }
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

}  // namespace

void sortValues(std::span<double> values) { sortBuffer(values, values.size(), true); }

void sortValues(std::span<double> values, std::size_t room) { sortBuffer(values, room, true); }

void sortValuesPortably(std::span<double> values) {
  assert(values.size() <= kFixedBatch);
  sortBuffer(values, values.size(), false);
}

}  // namespace quantile::internal
