// Internals of the quantile library: a vectorised sort for the buffer's
// values. Not for use outside quantile/ and the unit tests.

#ifndef QUANTILE_SORT_NETWORK_H_
#define QUANTILE_SORT_NETWORK_H_

#include <span>

namespace quantile::internal {

// Sorts `values` ascending with a bitonic sorting network, when the
// processor has AVX2 and 16 <= size <= 512, and returns true; otherwise
// leaves `values` alone and returns false. It pads the values with +inf up
// to a power of two. The network runs eight values at a time in AVX-512
// registers where the processor has AVX-512 and `wide` allows it, four at a
// time in AVX2 registers otherwise. The order is that of sortValues
// (quantile/internal/sort.h): `<`, with -0 before +0, so that both widths give
// the same bits. The network itself has no data-dependent branch; where zeros
// are present, one pass counts them before it and one rewrites their run in
// order after it.
// Where values.data() is aligned to 64 bytes and starts `room` writable
// doubles, enough for the padded size, the sort runs in place; otherwise in
// a copy.
// REQUIRES: no NaN in `values`; room >= values.size().
bool sortByNetwork(std::span<double> values, std::size_t room, bool wide = true);

}  // namespace quantile::internal

#endif  // QUANTILE_SORT_NETWORK_H_
