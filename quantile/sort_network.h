// Internals of the quantile library: a vectorised sort for the buffer's
// values. Not for use outside quantile/ and the unit tests.

#ifndef QUANTILE_SORT_NETWORK_H_
#define QUANTILE_SORT_NETWORK_H_

#include <span>

namespace quantile::internal {

// Sorts `values` ascending with a bitonic sorting network run four values at
// a time in AVX2 registers, when the processor has AVX2 and 16 <= size <=
// 512, and returns true; otherwise leaves `values` alone and returns false.
// No data-dependent branch: the cost depends only on the size. Equal values
// (-0 and +0 included) may end up in any order relative to each other.
// REQUIRES: no NaN in `values`.
bool sortByNetwork(std::span<double> values);

}  // namespace quantile::internal

#endif  // QUANTILE_SORT_NETWORK_H_
