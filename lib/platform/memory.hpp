// The process's heap as the system sees it.
#pragma once

namespace vey::Memory {

// Hands the pages the allocator holds free back to the system, so that what
// a large piece of work freed no longer counts as the process's memory. Costs
// a walk over the heap; call it after freeing much, not often. Where the
// allocator offers no such call it does nothing. Thread-safe.
void release_free();

}  // namespace vey::Memory
