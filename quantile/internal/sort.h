// Internals of the quantile library: sorting a stream's pending values.
// Not for use outside quantile/ and the unit tests.

#ifndef QUANTILE_SORT_H_
#define QUANTILE_SORT_H_

#include <span>

namespace quantile::internal {

// Sorts `values` ascending, in place, in O(n) for the buffer sizes a stream
// uses: runs that are already ascending or descending are detected in one
// pass; anything else is ordered by a 16-bit key linear in the value (two
// counting passes) and finished by an insertion pass, with long runs of equal
// keys, and inputs whose range gives no usable key, radix-sorted on the bit
// patterns instead.
//
// The order is `<` with -0 placed before +0 (the only values that `<` takes
// for equal while their bits differ), so that the sorted bit patterns are the
// same whichever path ran and whatever the processor.
//
// REQUIRES: no NaN in `values`.
// Where the processor has AVX2, lists of 32 to 500 values that are not in
// order go through sortByNetwork (quantile/internal/sort_network.h) instead.
// Lists of more than 500 values (a growing stream's batch) take the same
// paths but the network, with their scratch (12 bytes a value) on the heap.
void sortValues(std::span<double> values);
// The same, where values.data() is the start of `room` writable doubles:
// the vectorised sort then works in place, padding into the spare room.
void sortValues(std::span<double> values, std::size_t room);

// The same sort without the network: what processors without AVX2 run.
// REQUIRES: values.size() <= 500.
void sortValuesPortably(std::span<double> values);

}  // namespace quantile::internal

#endif  // QUANTILE_SORT_H_
