#include "quantile/internal/sort_network.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUANTILE_SORT_NETWORK 1
#include <immintrin.h>
#endif

namespace quantile::internal {

#if QUANTILE_SORT_NETWORK
namespace {

#define QUANTILE_AVX2 __attribute__((target("avx2")))

// Four doubles in one register. Every compare-exchange selects by one
// comparison (b < a), never by min/max instructions, so that equal values
// with different bits (-0 and +0) both survive.
QUANTILE_AVX2 inline void exchange(__m256d& a, __m256d& b) {
  const __m256d swap = _mm256_cmp_pd(b, a, _CMP_LT_OQ);
  const __m256d lo = _mm256_blendv_pd(a, b, swap);
  b = _mm256_blendv_pd(b, a, swap);
  a = lo;
}

// Each lane of x ordered with its partner lane, the lanes in Upper taking the
// larger value; Partner moves every lane to its partner's place (its own
// inverse). A lane in Upper takes its partner where its partner's comparison
// chose to swap, which is that comparison seen from the other side.
template <int Upper, typename Partner>
QUANTILE_AVX2 inline __m256d exchangeLanes(__m256d x, Partner partner) {
  const __m256d y = partner(x);
  const __m256d swap = _mm256_cmp_pd(y, x, _CMP_LT_OQ);
  const __m256d take = _mm256_blend_pd(swap, partner(swap), Upper);
  return _mm256_blendv_pd(x, y, take);
}

// Lane i with lane i + 2, and lane 2i with lane 2i + 1.
struct halves {
  QUANTILE_AVX2 __m256d operator()(__m256d x) const { return _mm256_permute4x64_pd(x, 0x4E); }
};
struct neighbours {
  QUANTILE_AVX2 __m256d operator()(__m256d x) const { return _mm256_permute_pd(x, 0b0101); }
};

QUANTILE_AVX2 inline __m256d exchangeHalves(__m256d x) {
  return exchangeLanes<0b1100>(x, halves());
}
QUANTILE_AVX2 inline __m256d exchangeNeighbours(__m256d x) {
  return exchangeLanes<0b1010>(x, neighbours());
}

// Sorts a bitonic register.
QUANTILE_AVX2 inline __m256d finishFour(__m256d x) { return exchangeNeighbours(exchangeHalves(x)); }

QUANTILE_AVX2 inline __m256d reverse(__m256d x) { return _mm256_permute4x64_pd(x, 0x1B); }

// The last four steps of a bitonic merge (distances 8, 4, 2, 1) over the 16
// values in four registers.
QUANTILE_AVX2 inline void finishSixteen(__m256d& r0, __m256d& r1, __m256d& r2, __m256d& r3) {
  exchange(r0, r2);
  exchange(r1, r3);
  exchange(r0, r1);
  exchange(r2, r3);
  r0 = finishFour(r0);
  r1 = finishFour(r1);
  r2 = finishFour(r2);
  r3 = finishFour(r3);
}

// Sorts 16 values held in four registers.
QUANTILE_AVX2 inline void sortSixteen(__m256d& r0, __m256d& r1, __m256d& r2, __m256d& r3) {
  // Each column sorted down the four registers...
  exchange(r0, r1);
  exchange(r2, r3);
  exchange(r0, r2);
  exchange(r1, r3);
  exchange(r1, r2);
  // ...then transposed, so that each register holds a sorted run of four.
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
  const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
  const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
  r0 = _mm256_permute2f128_pd(t0, t2, 0x20);
  r1 = _mm256_permute2f128_pd(t1, t3, 0x20);
  r2 = _mm256_permute2f128_pd(t0, t2, 0x31);
  r3 = _mm256_permute2f128_pd(t1, t3, 0x31);
  // Runs of four merged into runs of eight: against the reversed partner,
  // which leaves two bitonic registers, the lower below the upper.
  r1 = reverse(r1);
  exchange(r0, r1);
  r0 = finishFour(r0);
  r1 = finishFour(r1);
  r3 = reverse(r3);
  exchange(r2, r3);
  r2 = finishFour(r2);
  r3 = finishFour(r3);
  // Runs of eight into sixteen the same way.
  const __m256d u2 = reverse(r3);
  const __m256d u3 = reverse(r2);
  r2 = u2;
  r3 = u3;
  finishSixteen(r0, r1, r2, r3);
}

// The same over the 16 values at p.
QUANTILE_AVX2 inline void finishSixteen(double* p) {
  __m256d r0 = _mm256_load_pd(p);
  __m256d r1 = _mm256_load_pd(p + 4);
  __m256d r2 = _mm256_load_pd(p + 8);
  __m256d r3 = _mm256_load_pd(p + 12);
  finishSixteen(r0, r1, r2, r3);
  _mm256_store_pd(p, r0);
  _mm256_store_pd(p + 4, r1);
  _mm256_store_pd(p + 8, r2);
  _mm256_store_pd(p + 12, r3);
}

// Sorts a[0, size) for size a power of two from 16 to 512, a aligned to 32
// bytes.
QUANTILE_AVX2 void bitonicSort(double* a, std::size_t size) {
  for (std::size_t i = 0; i < size; i += 16) {
    __m256d r0 = _mm256_load_pd(a + i);
    __m256d r1 = _mm256_load_pd(a + i + 4);
    __m256d r2 = _mm256_load_pd(a + i + 8);
    __m256d r3 = _mm256_load_pd(a + i + 12);
    sortSixteen(r0, r1, r2, r3);
    _mm256_store_pd(a + i, r0);
    _mm256_store_pd(a + i + 4, r1);
    _mm256_store_pd(a + i + 8, r2);
    _mm256_store_pd(a + i + 12, r3);
  }
  for (std::size_t run = 32; run <= size; run *= 2) {
    // Merge each pair of sorted runs of run / 2: first against the reversed
    // partner, which leaves two bitonic halves, the lower below the upper...
    for (std::size_t b = 0; b < size; b += run) {
      double* const lo = a + b;
      double* const hi = a + b + run;
      for (std::size_t i = 0; i < run / 2; i += 4) {
        __m256d x = _mm256_load_pd(lo + i);
        __m256d y = reverse(_mm256_load_pd(hi - 4 - i));
        exchange(x, y);
        _mm256_store_pd(lo + i, x);
        _mm256_store_pd(hi - 4 - i, reverse(y));
      }
    }
    // ...then halve the distance down to 16 in memory...
    for (std::size_t d = run / 4; d >= 16; d /= 2) {
      for (std::size_t b = 0; b < size; b += 2 * d) {
        for (std::size_t i = 0; i < d; i += 4) {
          __m256d x = _mm256_load_pd(a + b + i);
          __m256d y = _mm256_load_pd(a + b + d + i);
          exchange(x, y);
          _mm256_store_pd(a + b + i, x);
          _mm256_store_pd(a + b + d + i, y);
        }
      }
    }
    // ...and finish each block of 16 in registers.
    for (std::size_t i = 0; i < size; i += 16) finishSixteen(a + i);
  }
}

// The same network eight values at a time in AVX-512 registers, where min
// and max do each compare-exchange. They keep every value but those equal
// with different bits, -0 and +0 (the only such pair without NaN): of two
// zeros both come out as the second, so the signs of zeros are restored
// afterwards (placeZeros).
#define QUANTILE_AVX512 __attribute__((target("avx512f")))

// GCC's AVX-512 intrinsics start some results from a deliberately undefined
// register, which its uninitialised-use warning reports at every call site.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

QUANTILE_AVX512 inline void exchange8(__m512d& a, __m512d& b) {
  const __m512d lo = _mm512_min_pd(a, b);
  b = _mm512_max_pd(a, b);
  a = lo;
}

// Each lane ordered with the lane `partner` names, the lanes in `upper`
// taking the larger value.
QUANTILE_AVX512 inline __m512d exchangeLanes(__m512d x, __m512i partner, __mmask8 upper) {
  const __m512d y = _mm512_permutexvar_pd(partner, x);
  return _mm512_mask_blend_pd(upper, _mm512_min_pd(x, y), _mm512_max_pd(x, y));
}

struct lanes {
  __m512i reverse;  // lane i with 7 - i
};

QUANTILE_AVX512 inline lanes makeLanes() { return {_mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7)}; }

// The same with the partner lanes already in y.
QUANTILE_AVX512 inline __m512d exchangeWith(__m512d x, __m512d y, __mmask8 upper) {
  return _mm512_mask_blend_pd(upper, _mm512_min_pd(x, y), _mm512_max_pd(x, y));
}

// Partners at distances 4, 2 and 1, and lane i with 3 - i in each half, by
// fixed shuffles, which cost less than a permutation by index.
QUANTILE_AVX512 inline __m512d atDistance4(__m512d x) {
  return _mm512_shuffle_f64x2(x, x, 0x4E);  // 128-bit blocks [2 3 0 1]
}
QUANTILE_AVX512 inline __m512d atDistance2(__m512d x) {
  return _mm512_permutex_pd(x, 0x4E);  // within each half: [2 3 0 1]
}
QUANTILE_AVX512 inline __m512d atDistance1(__m512d x) { return _mm512_shuffle_pd(x, x, 0x55); }
QUANTILE_AVX512 inline __m512d flippedInHalves(__m512d x) { return _mm512_permutex_pd(x, 0x1B); }

// The last three steps of a bitonic merge, inside one register.
QUANTILE_AVX512 inline __m512d finishEight(__m512d x, const lanes&) {
  x = exchangeWith(x, atDistance4(x), 0xF0);
  x = exchangeWith(x, atDistance2(x), 0xCC);
  return exchangeWith(x, atDistance1(x), 0xAA);
}

// Sorts the eight values of one register.
QUANTILE_AVX512 inline __m512d sortEight(__m512d x, const lanes& p) {
  x = exchangeWith(x, atDistance1(x), 0xAA);
  x = exchangeWith(x, flippedInHalves(x), 0xCC);
  x = exchangeWith(x, atDistance1(x), 0xAA);
  x = exchangeLanes(x, p.reverse, 0xF0);
  x = exchangeWith(x, atDistance2(x), 0xCC);
  return exchangeWith(x, atDistance1(x), 0xAA);
}

// The last five steps of a bitonic merge (distances 16, 8, 4, 2, 1) over the
// 32 values in four registers.
QUANTILE_AVX512 inline void finishThirtyTwo(__m512d& r0, __m512d& r1, __m512d& r2, __m512d& r3,
                                            const lanes& p) {
  exchange8(r0, r2);
  exchange8(r1, r3);
  exchange8(r0, r1);
  exchange8(r2, r3);
  r0 = finishEight(r0, p);
  r1 = finishEight(r1, p);
  r2 = finishEight(r2, p);
  r3 = finishEight(r3, p);
}

// Sorts the 32 values at a.
QUANTILE_AVX512 inline void sortThirtyTwo(double* a, const lanes& p) {
  __m512d r0 = sortEight(_mm512_load_pd(a), p);
  __m512d r1 = sortEight(_mm512_load_pd(a + 8), p);
  __m512d r2 = sortEight(_mm512_load_pd(a + 16), p);
  __m512d r3 = sortEight(_mm512_load_pd(a + 24), p);
  // Runs of eight into sixteen, against the reversed partner...
  r1 = _mm512_permutexvar_pd(p.reverse, r1);
  exchange8(r0, r1);
  r0 = finishEight(r0, p);
  r1 = finishEight(r1, p);
  r3 = _mm512_permutexvar_pd(p.reverse, r3);
  exchange8(r2, r3);
  r2 = finishEight(r2, p);
  r3 = finishEight(r3, p);
  // ...then sixteen into thirty-two.
  const __m512d u2 = _mm512_permutexvar_pd(p.reverse, r3);
  const __m512d u3 = _mm512_permutexvar_pd(p.reverse, r2);
  r2 = u2;
  r3 = u3;
  finishThirtyTwo(r0, r1, r2, r3, p);
  _mm512_store_pd(a, r0);
  _mm512_store_pd(a + 8, r1);
  _mm512_store_pd(a + 16, r2);
  _mm512_store_pd(a + 24, r3);
}

// Sorts a[0, size) for size a power of two from 32 to 512, a aligned to 64
// bytes. Blocks of 32 are sorted and finished in registers, so memory sees
// one pass per merge of runs plus one per distance from 32 up.
QUANTILE_AVX512 void bitonicSortWide(double* a, std::size_t size) {
  const lanes p = makeLanes();
  for (std::size_t i = 0; i < size; i += 32) sortThirtyTwo(a + i, p);
  for (std::size_t run = 64; run <= size; run *= 2) {
    for (std::size_t b = 0; b < size; b += run) {
      double* const lo = a + b;
      double* const hi = a + b + run;
      for (std::size_t i = 0; i < run / 2; i += 8) {
        __m512d x = _mm512_load_pd(lo + i);
        __m512d y = _mm512_permutexvar_pd(p.reverse, _mm512_load_pd(hi - 8 - i));
        exchange8(x, y);
        _mm512_store_pd(lo + i, x);
        _mm512_store_pd(hi - 8 - i, _mm512_permutexvar_pd(p.reverse, y));
      }
    }
    for (std::size_t d = run / 4; d >= 32; d /= 2) {
      for (std::size_t b = 0; b < size; b += 2 * d) {
        for (std::size_t i = 0; i < d; i += 8) {
          __m512d x = _mm512_load_pd(a + b + i);
          __m512d y = _mm512_load_pd(a + b + d + i);
          exchange8(x, y);
          _mm512_store_pd(a + b + i, x);
          _mm512_store_pd(a + b + d + i, y);
        }
      }
    }
    for (std::size_t i = 0; i < size; i += 32) {
      __m512d r0 = _mm512_load_pd(a + i);
      __m512d r1 = _mm512_load_pd(a + i + 8);
      __m512d r2 = _mm512_load_pd(a + i + 16);
      __m512d r3 = _mm512_load_pd(a + i + 24);
      finishThirtyTwo(r0, r1, r2, r3, p);
      _mm512_store_pd(a + i, r0);
      _mm512_store_pd(a + i + 8, r1);
      _mm512_store_pd(a + i + 16, r2);
      _mm512_store_pd(a + i + 24, r3);
    }
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// a[0, n) = v[0, n) and a[n, size) = +inf, for a aligned to 32 bytes and
// size a multiple of 4; returns whether any value is zero.
QUANTILE_AVX2 bool copyPadded(const double* v, std::size_t n, double* a, std::size_t size) {
  const __m256d zero = _mm256_setzero_pd();
  __m256d anyZero = zero;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(v + i);
    anyZero = _mm256_or_pd(anyZero, _mm256_cmp_pd(x, zero, _CMP_EQ_OQ));
    _mm256_store_pd(a + i, x);
  }
  bool found = _mm256_movemask_pd(anyZero) != 0;
  for (; i < n; ++i) {
    a[i] = v[i];
    found |= v[i] == 0;
  }
  for (; i < size; ++i) a[i] = std::numeric_limits<double>::infinity();
  return found;
}

// a[n, size) = +inf, for a aligned to 32 bytes; returns whether any of
// a[0, n) is zero.
QUANTILE_AVX2 bool padInPlace(double* a, std::size_t n, std::size_t size) {
  const __m256d zero = _mm256_setzero_pd();
  __m256d anyZero = zero;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    anyZero = _mm256_or_pd(anyZero, _mm256_cmp_pd(_mm256_load_pd(a + i), zero, _CMP_EQ_OQ));
  }
  bool found = _mm256_movemask_pd(anyZero) != 0;
  for (; i < n; ++i) found |= a[i] == 0;
  for (; i < size; ++i) a[i] = std::numeric_limits<double>::infinity();
  return found;
}

// How many of a[0, n) are zeros, and how many of those are -0.
struct zeroCount {
  std::size_t zeros = 0;
  std::size_t negative = 0;
};

QUANTILE_AVX2 zeroCount countZeros(const double* a, std::size_t n) {
  constexpr std::uint64_t negativeZero = std::uint64_t{1} << 63;
  zeroCount c;
  for (std::size_t i = 0; i < n; ++i) {
    c.zeros += a[i] == 0;
    c.negative += std::bit_cast<std::uint64_t>(a[i]) == negativeZero;
  }
  return c;
}

// Rewrites the run of zeros in the sorted a[0, n) as c.negative -0s followed
// by +0s: the networks keep the zeros together but not their signs in order
// (min and max even lose them).
void placeZeros(double* a, std::size_t n, zeroCount c) {
  double* const first = std::lower_bound(a, a + n, 0.0);
  std::fill(first, first + c.negative, -0.0);
  std::fill(first + c.negative, first + c.zeros, 0.0);
}

QUANTILE_AVX2 void copyBack(const double* a, std::size_t n, double* v) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, _mm256_load_pd(a + i));
  for (; i < n; ++i) v[i] = a[i];
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool hasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}

}  // namespace
#endif

bool sortByNetwork(std::span<double> values, std::size_t room, bool wide) {
#if QUANTILE_SORT_NETWORK
  constexpr std::size_t largest = 512;
  const std::size_t n = values.size();
  if (n < 16 || n > largest || !hasAvx2()) return false;
  // Padded with +inf up to a power of two: the pads sort to the end, and
  // equal +inf values among the real ones are the same bits.
  const std::size_t size = std::bit_ceil(n);
  double* const data = values.data();
  const bool inPlace = size <= room && reinterpret_cast<std::uintptr_t>(data) % 64 == 0;
  alignas(64) double copy[largest];
  double* const a = inPlace ? data : copy;
  const bool zero = inPlace ? padInPlace(a, n, size) : copyPadded(data, n, a, size);
  // Zeros are counted before the sort and written back in order after it,
  // which costs nothing where there are none.
  const zeroCount zeros = zero ? countZeros(a, n) : zeroCount{};
  if (wide && size >= 32 && hasAvx512()) {
    bitonicSortWide(a, size);
  } else {
    bitonicSort(a, size);
  }
  if (zero) placeZeros(a, n, zeros);
  if (!inPlace) copyBack(a, n, data);
  return true;
#else
  (void)values;
  (void)room;
  (void)wide;
  return false;
#endif
}

}  // namespace quantile::internal
