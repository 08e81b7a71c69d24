// Internals of the quantile library: the vectorised kernel of the targeted
// bracket. Not for use outside quantile/ and the unit tests.

#ifndef QUANTILE_INTERNAL_BRACKET_KERNEL_H_
#define QUANTILE_INTERNAL_BRACKET_KERNEL_H_

#include <cstddef>

namespace quantile::internal {

// The targets a bracket takes the least estimate over: `count` of them,
// with what each estimate needs.
struct TargetRates {
  const double* quantile;
  const double* upperRate;
  const double* lowerRate;
  std::size_t count;
};

// lo[i], hi[i] = the bracket around the least estimate over `live` at
// ranks[i], all with total n: for each target the branch r >= n * quantile
// picks r * upperRate or (n - r) * lowerRate, and the least of them
// (starting from +inf, so that a NaN estimate never counts) is widened by
// widenEstimate. Runs the AVX2 build where the processor has AVX2: the
// operations are the same IEEE operations (never fused) in every build, so
// every build gives the same bits.
void bracketStretch(const TargetRates& live, double n, const double* ranks, double* lo, double* hi,
                    std::size_t count);
// The same, always in the baseline build, whatever the processor.
void bracketStretchPortably(const TargetRates& live, double n, const double* ranks, double* lo,
                            double* hi, std::size_t count);

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_BRACKET_KERNEL_H_
