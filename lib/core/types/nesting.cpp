#include "core/types/nesting.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/thread.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vey::Types::nesting {

constinit thread_local const char* hop_below = nullptr;
constinit thread_local int levels = 0;

namespace {

constinit thread_local std::size_t segments = 0;
constinit thread_local std::size_t mappings = 0;
constinit thread_local bool refuse_mappings = false;
constinit std::atomic<std::size_t> mapped{0};

std::size_t guard_bytes() {
  static const std::size_t page = [] {
    const long bytes = sysconf(_SC_PAGESIZE);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : std::size_t{4096};
  }();
  return page;
}

// A segment's memory: one inaccessible guard page, so that an overrun
// faults rather than writes over other memory, under kSegmentBytes. Only the
// pages a walk touches are committed. Null, with errno set, when no memory
// could be had.
char* map_segment() {
  if (refuse_mappings) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = mmap(nullptr, guard_bytes() + kSegmentBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (mprotect(p, guard_bytes(), PROT_NONE) != 0) {
    const int error = errno;
    munmap(p, guard_bytes() + kSegmentBytes);
    errno = error;
    return nullptr;
  }
  ++mappings;
  mapped.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(p);
}

void unmap_segment(char* base) {
  munmap(base, guard_bytes() + kSegmentBytes);
  mapped.fetch_sub(1, std::memory_order_relaxed);
}

// The segments the calling thread has left, for its next hops; unmapped
// when the thread ends.
class Kept_segments {
 public:
  Kept_segments() = default;
  Kept_segments(const Kept_segments&) = delete;
  Kept_segments& operator=(const Kept_segments&) = delete;
  ~Kept_segments();

  char* take() { return count_ > 0 ? bases_[--count_] : nullptr; }
  bool keep(char* base) {
    if (count_ == kKeptSegments) return false;
    bases_[count_++] = base;
    return true;
  }

 private:
  char* bases_[kKeptSegments] = {};
  int count_ = 0;
};

thread_local Kept_segments kept;
// Set once the thread's kept segments are gone (other thread-local objects
// may still descend as the thread ends): segments are then unmapped as left.
constinit thread_local bool kept_gone = false;

Kept_segments::~Kept_segments() {
  while (count_ > 0) unmap_segment(bases_[--count_]);
  kept_gone = true;
}

// Segments left beyond what their threads keep, for any thread's hops: a
// walk deeper than a thread keeps, repeated, then maps nothing. At most
// kSharedSegments; only the pages walks touched are committed.
constexpr std::size_t kSharedSegments = 128;

class Shared_segments {
 public:
  char* take() {
    std::lock_guard lock(m_);
    if (bases_.empty()) return nullptr;
    char* base = bases_.back();
    bases_.pop_back();
    return base;
  }
  bool keep(char* base) {
    std::lock_guard lock(m_);
    if (bases_.size() == kSharedSegments) return false;
    if (bases_.capacity() == 0) bases_.reserve(kSharedSegments);
    bases_.push_back(base);
    return true;
  }

 private:
  std::mutex m_;
  std::vector<char*> bases_;
};

// Never destroyed: threads may hop while the process exits.
Shared_segments& shared() {
  static Shared_segments* pool = new Shared_segments;
  return *pool;
}

// One segment, taken from the thread's kept ones or mapped, for the lease's
// lifetime; given back to the kept ones, or unmapped, afterwards.
class Lease {
 public:
  Lease() : base_(kept_gone ? nullptr : kept.take()) {
    if (!base_ && !refuse_mappings) base_ = shared().take();
    if (!base_) base_ = map_segment();
  }
  ~Lease() {
    if (!base_) return;
#if defined(__SANITIZE_ADDRESS__)
    // Frames left on it without returning leave their poison behind.
    __asan_unpoison_memory_region(bottom(), kSegmentBytes);
#endif
    if ((kept_gone || !kept.keep(base_)) && !shared().keep(base_)) unmap_segment(base_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return base_ != nullptr; }
  // The lowest usable address.
  char* bottom() const { return base_ + guard_bytes(); }

 private:
  char* base_;
};

[[noreturn]] void no_segment(int error) {
  throw Out_of_stack("Nesting too deep for the memory available: no stack segment could be had (" +
                     std::system_category().message(error) + ")");
}

// Tells the sanitizers about each switch between the caller's stack and a
// segment, which they cannot see otherwise (they would take the segment for
// an overflow of the thread's stack). Does nothing in other builds.
class Sanitizer_switch {
 public:
  // On the caller's stack, just before switching to the segment.
  void enter(const void* segment_bottom, std::size_t segment_size) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(&caller_fake_stack_, segment_bottom, segment_size);
#endif
#if defined(__SANITIZE_THREAD__)
    caller_fiber_ = __tsan_get_current_fiber();
    segment_fiber_ = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(segment_fiber_, 0);
#endif
    (void)segment_bottom;
    (void)segment_size;
  }
  // First thing on the segment.
  void entered() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &caller_bottom_, &caller_size_);
#endif
  }
  // Last thing on the segment, which this use then leaves for good.
  void leave() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(nullptr, caller_bottom_, caller_size_);
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(caller_fiber_, 0);
#endif
  }
  // On the caller's stack after `enter` when the switch failed.
  void abandon() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(caller_fake_stack_, nullptr, nullptr);
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(caller_fiber_, 0);
    __tsan_destroy_fiber(segment_fiber_);
#endif
  }
  // Back on the caller's stack.
  void left() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(caller_fake_stack_, nullptr, nullptr);
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_destroy_fiber(segment_fiber_);
#endif
  }

 private:
  [[maybe_unused]] void* caller_fake_stack_ = nullptr;
  [[maybe_unused]] const void* caller_bottom_ = nullptr;
  [[maybe_unused]] std::size_t caller_size_ = 0;
  [[maybe_unused]] void* caller_fiber_ = nullptr;
  [[maybe_unused]] void* segment_fiber_ = nullptr;
};

struct Call {
  void (*fn)(void*);
  void* arg;
  std::exception_ptr failure;
  ucontext_t caller;
  ucontext_t segment;
  Sanitizer_switch sanitizers;
};

// The call a segment is about to start; read by the segment's first frame
// before anything else can switch contexts on this thread.
thread_local Call* starting = nullptr;

void segment_main() {
  Call* call = starting;
  call->sanitizers.entered();
  // Nothing may unwind past the segment's first frame: every failure,
  // cancellation included, is carried back and rethrown on the caller's stack.
  try {
    call->fn(call->arg);
  } catch (...) {
    call->failure = std::current_exception();
  }
  call->sanitizers.leave();
  // Resumes `caller` without returning: nothing of this frame may run after
  // the sanitizers were told the segment is left (a thread sanitizer would
  // count this frame's exit on the caller's stack).
  setcontext(&call->caller);
}

}  // namespace

const char* find_hop_below() noexcept {
  const Stack_bounds stack = current_stack();
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  if (stack.low && stack.low < here && here <= stack.high)
    hop_below = stack.low + kReserve;
  else
    hop_below = here - (std::size_t{64} << 10);
  return hop_below;
}

std::size_t segments_for_tests() noexcept { return segments; }
std::size_t mappings_for_tests() noexcept { return mappings; }
void refuse_mappings_for_tests(bool refuse) noexcept { refuse_mappings = refuse; }
std::size_t mapped_segments_for_tests() noexcept { return mapped.load(std::memory_order_relaxed); }

void run_on_fresh_stack(void (*fn)(void*), void* arg) {
  Lease stack;
  if (!stack) no_segment(errno);
  Call call{fn, arg, {}, {}, {}, {}};
  if (getcontext(&call.segment) != 0) no_segment(errno);
  ++segments;
  call.segment.uc_stack.ss_sp = stack.bottom();
  call.segment.uc_stack.ss_size = kSegmentBytes;
  call.segment.uc_link = &call.caller;
  makecontext(&call.segment, segment_main, 0);
  starting = &call;
  const char* const caller_hop_below = hop_below;
  const int caller_levels = levels;
  hop_below = stack.bottom() + kReserve;
  levels = 0;
  call.sanitizers.enter(stack.bottom(), kSegmentBytes);
  const bool switched = swapcontext(&call.caller, &call.segment) == 0;
  const int error = errno;
  if (switched)
    call.sanitizers.left();
  else
    call.sanitizers.abandon();
  hop_below = caller_hop_below;
  levels = caller_levels;
  if (!switched) no_segment(error);
  if (call.failure) std::rethrow_exception(call.failure);
}

namespace {
// The values handed over by release_later while a loop releases them.
constinit thread_local std::vector<std::shared_ptr<const void>>* handed = nullptr;
}  // namespace

void release_later(std::shared_ptr<const void>&& p) noexcept {
  if (handed) {
    try {
      handed->push_back(std::move(p));
      return;
    } catch (...) {
      // No memory for one more pointer: released here, a level deeper.
      p.reset();
      return;
    }
  }
  std::vector<std::shared_ptr<const void>> later;
  handed = &later;
  p.reset();
  while (!later.empty()) {
    std::shared_ptr<const void> next = std::move(later.back());
    later.pop_back();
    next.reset();
  }
  handed = nullptr;
}

}  // namespace vey::Types::nesting
