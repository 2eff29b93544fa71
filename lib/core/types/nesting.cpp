#include "core/types/nesting.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <exception>

#include "platform/thread.hpp"

#if defined(__SANITIZE_ADDRESS__)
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

// A segment's memory: kSegmentBytes over one inaccessible guard page, so that
// a segment overrun faults rather than writes over other memory. Only the
// pages a walk touches are committed.
class Segment {
 public:
  Segment() {
    const long page = sysconf(_SC_PAGESIZE);
    guard_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
    void* p = mmap(nullptr, guard_ + kSegmentBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    if (mprotect(base_, guard_, PROT_NONE) != 0) {
      munmap(base_, guard_ + kSegmentBytes);
      base_ = nullptr;
    }
  }
  ~Segment() {
    if (base_) munmap(base_, guard_ + kSegmentBytes);
  }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // The lowest usable address, or null when no memory could be had.
  char* bottom() const { return base_ ? base_ + guard_ : nullptr; }

 private:
  char* base_ = nullptr;
  std::size_t guard_ = 0;
};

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
  // Last thing on the segment, which then ends for good.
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

void run_on_fresh_stack(void (*fn)(void*), void* arg) {
  Segment stack;
  Call call{fn, arg, {}, {}, {}, {}};
  if (!stack.bottom() || getcontext(&call.segment) != 0) {
    fn(arg);
    return;
  }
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
  if (swapcontext(&call.caller, &call.segment) != 0) {
    call.sanitizers.abandon();
    hop_below = caller_hop_below;
    levels = caller_levels;
    fn(arg);
    return;
  }
  call.sanitizers.left();
  hop_below = caller_hop_below;
  levels = caller_levels;
  if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace vey::Types::nesting
