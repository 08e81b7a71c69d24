// Replaces every form of the global operator new and operator delete with one
// that counts, then allocates with malloc (or aligned_alloc) and frees with
// free. The forms follow the standard library's contract: the throwing forms
// call the new-handler and retry, and throw std::bad_alloc when there is none;
// the nothrow forms return null instead.

#include "harness/allocation.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace harness {
namespace {

// Both counters are constant-initialized, so allocations made by other static initializers before
// main are counted correctly. Relaxed order is enough because the counters guard no other data;
// each addition is still atomic, so no count is lost between threads.
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> allocatedBytes{0};

void* tryAllocate(std::size_t size, std::size_t alignment) {
  // malloc(0) may return null, which callers here would take for exhaustion, so an empty request
  // becomes one byte and is also counted as one.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    // For size 100 and alignment 64, rounded is 163 / 64 * 64 = 128. When the sum overflows it
    // wraps to a small value, so rounded falls below size and p stays null: the request fails
    // instead of yielding a block that is too short.
    if (rounded >= size) p = std::aligned_alloc(alignment, rounded);
  }
  // Only successful attempts count, so a request that succeeds after several retries adds one
  // allocation. The bytes added are those asked for, not the rounded size.
  if (p != nullptr) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
  }
  return p;
}

void* allocate(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* p = tryAllocate(size, alignment)) return p;
    // The handler is fetched again on each pass because a handler may install another one or
    // remove itself. The loop ends when memory is found, when no handler is left, or when the
    // handler throws or ends the program.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
  // Catches both bad_alloc and whatever a new-handler throws; an exception leaving this noexcept
  // function would terminate the program.
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

constexpr std::size_t kDefault = alignof(std::max_align_t);

}  // namespace

bool AllocationCountsAvailable() {
#ifdef HARNESS_NO_ALLOCATION_REPLACEMENT
  return false;
#else
  return true;
#endif
}

// The two totals are loaded separately, so a reader running alongside allocating threads may see
// an allocation whose bytes are not yet added.
std::uint64_t TotalAllocations() { return allocations.load(std::memory_order_relaxed); }
std::uint64_t TotalAllocatedBytes() { return allocatedBytes.load(std::memory_order_relaxed); }

}  // namespace harness

#ifndef HARNESS_NO_ALLOCATION_REPLACEMENT
using harness::allocate;
using harness::allocateNoThrow;
using harness::kDefault;

void* operator new(std::size_t size) { return allocate(size, kDefault); }
void* operator new[](std::size_t size) { return allocate(size, kDefault); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, kDefault);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, kDefault);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, static_cast<std::size_t>(a));
}

// free accepts null and blocks from both malloc and aligned_alloc, so every form can ignore its
// size and alignment arguments. This holds only while tryAllocate gets its memory from those two
// functions.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif  // HARNESS_NO_ALLOCATION_REPLACEMENT
