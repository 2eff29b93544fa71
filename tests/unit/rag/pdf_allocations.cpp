/*
 * Replaces the global new and delete of the executable so that a test can measure what a callback
 * allocates. The new operators lead to count_allocation, which records blocks while the calling
 * thread is counting; the delete operators lead to count_release, which takes recorded blocks off
 * again. Both share one mutex-guarded table that count_allocations resets, fills by running the
 * callback, and reads.
 */
#include "pdf_allocations.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "rag/pdf_xref.hpp"

namespace vey::testing_rag {
namespace {

// An allocator of the counted blocks' own table, which must not count.
template <class T>
struct plain_allocator {
  using value_type = T;
  plain_allocator() = default;
  // The map rebinds its allocator to its node and bucket types, which needs this conversion.
  template <class U>
  plain_allocator(const plain_allocator<U>&) {}
  T* allocate(std::size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  friend bool operator==(const plain_allocator&, const plain_allocator&) { return true; }
};

struct block_counter {
  std::mutex mutex;
  // The blocks allocated while counting, by address: their size.
  std::unordered_map<void*, std::size_t, std::hash<void*>, std::equal_to<>,
                     plain_allocator<std::pair<void* const, std::size_t>>>
      blocks;
  std::size_t live = 0, peak = 0, total = 0;
};

block_counter& the_block_counter() {
  // Placement into malloc memory bypasses the replaced operator new, and without a destructor run,
  // deletes during static destruction still find the table.
  static block_counter* c = new (std::malloc(sizeof(block_counter))) block_counter();
  return *c;
}
std::atomic<bool> armed{false};
// Per thread, so other threads' allocations stay out of the count, while armed lets a release on
// any thread be looked up.
thread_local bool t_counting = false;

void* count_allocation(std::size_t size) {
  // malloc(0) may return null, which would read as failure here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  if (t_counting) {
    block_counter& c = the_block_counter();
    std::size_t bytes = Pdf_xref::chunk_bytes(::malloc_usable_size(p));
    std::lock_guard lock(c.mutex);
    c.blocks.emplace(p, bytes);
    c.live += bytes;
    c.total += bytes;
    // Charges of 32 and 48, a release of the 32, then a charge of 16 give live 64, peak 80, total
    // 96.
    if (c.live > c.peak) c.peak = c.live;
  }
  return p;
}

void count_release(void* p) {
  if (p && armed.load(std::memory_order_relaxed)) {
    block_counter& c = the_block_counter();
    std::lock_guard lock(c.mutex);
    // Blocks from before the count or from uncounted threads are not found and are simply freed.
    if (auto it = c.blocks.find(p); it != c.blocks.end()) {
      c.live -= it->second;
      c.blocks.erase(it);
    }
  }
  // Freed only after its entry is gone: the address may be handed out again at once, and emplace
  // would not overwrite a stale entry.
  std::free(p);
}

}  // namespace

std::size_t peak_allocated(const std::function<void()>& run) { return count_allocations(run).peak; }

allocations count_allocations(const std::function<void()>& run) {
  block_counter& c = the_block_counter();
  {
    std::lock_guard lock(c.mutex);
    c.blocks.clear();
    c.live = c.peak = c.total = 0;
  }
  armed = true;
  t_counting = true;
  run();
  t_counting = false;
  std::lock_guard lock(c.mutex);
  armed = false;
  c.blocks.clear();
  return {c.peak, c.live, c.total};
}

}  // namespace vey::testing_rag

void* operator new(std::size_t size) { return vey::testing_rag::count_allocation(size); }
void* operator new[](std::size_t size) { return vey::testing_rag::count_allocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vey::testing_rag::count_allocation(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { vey::testing_rag::count_release(p); }
void operator delete[](void* p) noexcept { vey::testing_rag::count_release(p); }
void operator delete(void* p, std::size_t) noexcept { vey::testing_rag::count_release(p); }
void operator delete[](void* p, std::size_t) noexcept { vey::testing_rag::count_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { vey::testing_rag::count_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vey::testing_rag::count_release(p); }
