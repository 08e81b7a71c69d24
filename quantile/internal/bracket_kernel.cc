/*
 * Computes brackets around the least error estimate over a table of targets, for a whole stretch
 * of ranks. One inlined body serves a baseline build and, with GCC on x86-64, an AVX2 build; the
 * entry point picks one at run time.
 */
#include "quantile/internal/bracket_kernel.h"

#include <cstring>
#include <limits>

#include "quantile/internal/error_bound.h"

namespace quantile::internal {
namespace {

// The kernel's body, inlined into each build: four ranks at a time in
// vector registers, then the rest one at a time.
[[gnu::always_inline]] inline void stretch(const TargetRates& live, double n,
                                           const double* __restrict ranks, double* __restrict lo,
                                           double* __restrict hi, std::size_t count) {
  using Lanes = double __attribute__((vector_size(32)));
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Lanes infinity = {inf, inf, inf, inf};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Lanes r;
    // Copied with memcpy because the caller's arrays need not be aligned to 32 bytes.
    std::memcpy(&r, ranks + i, sizeof r);
    const Lanes rest = n - r;
    Lanes best = infinity;
    for (std::size_t j = 0; j < live.count; ++j) {
      const double threshold = n * live.quantile[j];
      // Both products are computed and each lane picks its own. With n = 100 and quantile 0.9 the
      // threshold is 90: rank 95 takes 95 * upperRate, rank 40 takes 60 * lowerRate.
      const Lanes e = r >= threshold ? r * live.upperRate[j] : rest * live.lowerRate[j];
      best = e < best ? e : best;
    }
    Lanes low;
    Lanes high;
    widenEstimate(best, low, high);
    std::memcpy(lo + i, &low, sizeof low);
    std::memcpy(hi + i, &high, sizeof high);
  }
  // With count 10, the vector loop covers 0 to 7 and this one 8 and 9. Its arithmetic must match
  // the lanes', or a result would depend on the rank's position.
  for (; i < count; ++i) {
    const double r = ranks[i];
    double best = inf;
    for (std::size_t j = 0; j < live.count; ++j) {
      const double e =
          r >= n * live.quantile[j] ? r * live.upperRate[j] : (n - r) * live.lowerRate[j];
      best = e < best ? e : best;
    }
    widenEstimate(best, lo[i], hi[i]);
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUANTILE_BRACKET_AVX2 1
// May run only after the processor check in bracketStretch, since its instructions fault without
// AVX2.
[[gnu::target("avx2")]] void stretchAvx2(const TargetRates& live, double n, const double* ranks,
                                         double* lo, double* hi, std::size_t count) {
  stretch(live, n, ranks, lo, hi, count);
}
#endif

}  // namespace

void bracketStretchPortably(const TargetRates& live, double n, const double* ranks, double* lo,
                            double* hi, std::size_t count) {
  stretch(live, n, ranks, lo, hi, count);
}

void bracketStretch(const TargetRates& live, double n, const double* ranks, double* lo, double* hi,
                    std::size_t count) {
#ifdef QUANTILE_BRACKET_AVX2
  // Static, so the processor is asked once, on the first call.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    stretchAvx2(live, n, ranks, lo, hi, count);
    return;
  }
#endif
  bracketStretchPortably(live, n, ranks, lo, hi, count);
}

}  // namespace quantile::internal
