#include "core/types/nesting.hpp"

#include <ucontext.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <new>

namespace vey::Types::nesting {

constinit thread_local int depth = 0;

namespace {

// Room for kHopEvery levels of the deepest-framed walk several times over,
// also in unoptimised builds. Only the pages a walk touches are committed.
constexpr std::size_t kSegmentBytes = 1024 * 1024;

struct Call {
  void (*fn)(void*);
  void* arg;
  std::exception_ptr failure;
  ucontext_t caller;
  ucontext_t segment;
};

// The call a segment is about to start; read by the segment's first frame
// before anything else can switch contexts on this thread.
thread_local Call* starting = nullptr;

void segment_main() {
  Call* call = starting;
  // Nothing may unwind past the segment's first frame: every failure,
  // cancellation included, is carried back and rethrown on the caller's stack.
  try {
    call->fn(call->arg);
  } catch (...) {
    call->failure = std::current_exception();
  }
  // Returning resumes `caller` through uc_link.
}

}  // namespace

void run_on_fresh_stack(void (*fn)(void*), void* arg) {
  std::unique_ptr<char[]> stack(new (std::nothrow) char[kSegmentBytes]);
  Call call{fn, arg, {}, {}, {}};
  if (!stack || getcontext(&call.segment) != 0) {
    fn(arg);
    return;
  }
  call.segment.uc_stack.ss_sp = stack.get();
  call.segment.uc_stack.ss_size = kSegmentBytes;
  call.segment.uc_link = &call.caller;
  makecontext(&call.segment, segment_main, 0);
  starting = &call;
  if (swapcontext(&call.caller, &call.segment) != 0) {
    fn(arg);
    return;
  }
  if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace vey::Types::nesting
