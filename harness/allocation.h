// Process-wide allocation counters, advanced by this program's replacement of
// the global operator new family (harness/allocation.cc). Any program linking
// the harness gets the replacement, so every allocation made through
// operator new or operator new[], in any of their forms, is counted.
//
// Except in clang builds with QUANTILE_SANITIZE set,
// whose runtimes bring their own operator new: there the replacement is left
// out, the counters stay 0 and AllocationCountsAvailable() is false.

#ifndef HARNESS_ALLOCATION_H_
#define HARNESS_ALLOCATION_H_

#include <cstdint>

namespace harness {

// Totals since the process started: how many allocations, and how many bytes
// were asked for. Safe to call from any thread; O(1).
std::uint64_t TotalAllocations();
bool AllocationCountsAvailable();
std::uint64_t TotalAllocatedBytes();

}  // namespace harness

#endif  // HARNESS_ALLOCATION_H_
