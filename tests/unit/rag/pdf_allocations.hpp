// The bytes the code under test allocates with `new`, counted by a
// replacement of the global allocation functions in this test executable.
#pragma once

#include <cstddef>
#include <functional>

namespace vey::testing_rag {

// The most bytes that what `run` allocates with `new` on the calling thread
// held at once while it ran, less what it freed of them (on any thread),
// each block counted as the allocator takes it (Pdf_xref::chunk_bytes). One
// count at a time.
std::size_t peak_allocated(const std::function<void()>& run);

// Counts of the same blocks: the most held at once, what was still held at
// the end, and all that was allocated (a measure of the work done).
struct allocations {
  std::size_t peak = 0, kept = 0, total = 0;
};
allocations count_allocations(const std::function<void()>& run);

}  // namespace vey::testing_rag
