/*
 * Measures the most bytes a thread holds at once while counting is on. Allocations and frees feed
 * one running total per thread, `live`, and `peak` keeps its highest value. Without a sanitizer
 * the C allocation functions are replaced here and forward to glibc's own; under one, its hooks
 * feed the same two functions.
 */
#include "allocation_peak.hpp"

#include <malloc.h>

#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEY_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEY_SANITIZER_HOOKS 1
#endif
#endif

namespace {

// Plain values only: allocations count before any constructor runs.
thread_local bool counting = false;
// Signed, because freeing a block that was allocated before counting began takes the total below
// zero.
thread_local long long live = 0;
thread_local long long peak = 0;

void allocated(std::size_t bytes) {
  live += static_cast<long long>(bytes);
  if (live > peak) peak = live;
}

void freed(std::size_t bytes) { live -= static_cast<long long>(bytes); }

}  // namespace

#ifdef VEY_SANITIZER_HOOKS

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);

namespace {

void on_malloc(const volatile void*, std::size_t size) {
  if (counting) allocated(size);
}

void on_free(const volatile void* p) {
  if (counting) freed(__sanitizer_get_allocated_size(p));
}

[[maybe_unused]] const int installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);

}  // namespace

#else

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) noexcept {
  void* p = __libc_malloc(size);
  if (counting && p) allocated(malloc_usable_size(p));
  return p;
}

void* calloc(std::size_t n, std::size_t size) noexcept {
  void* p = __libc_calloc(n, size);
  if (counting && p) allocated(malloc_usable_size(p));
  return p;
}

void free(void* p) noexcept {
  if (counting && p) freed(malloc_usable_size(p));
  __libc_free(p);
}

// While counting, a new block is made before the old one goes, so both are in the peak: growing
// 104 usable bytes to 200 reaches 304.
void* realloc(void* p, std::size_t size) noexcept {
  if (!counting) return __libc_realloc(p, size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  void* q = __libc_malloc(size);
  // On failure the old block stays valid and counted, as realloc promises.
  if (!q) return nullptr;
  allocated(malloc_usable_size(q));
  if (p) {
    const std::size_t old = malloc_usable_size(p);
    std::memcpy(q, p, old < size ? old : size);
    free(p);
  }
  return q;
}
}

#endif

namespace vey::test {

void count_allocations(bool on) {
  // Reset before `counting` is set, so a new measurement starts from zero.
  if (on) live = peak = 0;
  counting = on;
}

std::size_t peak_allocated() { return static_cast<std::size_t>(peak); }

}  // namespace vey::test
