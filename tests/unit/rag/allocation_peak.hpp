// The most bytes a piece of code holds at once through malloc, realloc and
// free, counted on the calling thread while it runs: for libraries that
// allocate with them directly and free everything before they return. A
// realloc counts its new block before the old one is freed. In this test
// executable malloc is replaced for that (the sanitizers' allocator hooks
// count under them).
#pragma once

#include <cstddef>

namespace vey::test {

// Counting on this thread starts from nothing (the peak too) or stops;
// calls on other threads are not counted.
void count_allocations(bool on);
// The peak of bytes allocated and not yet freed since counting started.
std::size_t peak_allocated();

// The peak while `f` runs.
template <class F>
std::size_t peak_allocated_by(F&& f) {
  count_allocations(true);
  f();
  count_allocations(false);
  return peak_allocated();
}

}  // namespace vey::test
