// Process-wide allocation counters, advanced by this program's replacement of
// the global operator new family (harness/allocation.cc). Any program linking
// the harness gets the replacement, so every allocation made through
// operator new or operator new[], in any of their forms, is counted.

#ifndef HARNESS_ALLOCATION_H_
#define HARNESS_ALLOCATION_H_

#include <cstdint>

namespace harness {

// Totals since the process started: how many allocations, and how many bytes
// were asked for. Safe to call from any thread; O(1).
std::uint64_t TotalAllocations();
std::uint64_t TotalAllocatedBytes();

}  // namespace harness

#endif  // HARNESS_ALLOCATION_H_
