// Deep trees on any thread's stack.
//
// The recursive walks of the system's values and step trees (reading and
// writing JSON forms, comparing and destroying Box chains, running nested
// workflow steps) enter each level through `descend`. A level entered with
// less than kReserve bytes of the current stack left below it, or kHopEvery
// levels below the start of that stack, runs on a fresh stack segment
// instead, taken from the system with a guard page under it, and the levels
// below it continue there until that segment runs short in turn. So a walk of
// any depth, with frames of any size (sanitizer builds included), keeps
// kReserve bytes below every level for the work that the level does without
// descending, whatever stack its thread was given: a library thread's, or the
// host's own. No one stack holds more than kHopEvery levels of walks: what
// follows a call stack (the thread sanitizer's history of one stack grows
// with the square of its depth) sees them in bounded parts. A level that
// stays pays a thread-local increment and a comparison.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace vey::Types::nesting {

// The room below every level.
inline constexpr std::size_t kReserve = std::size_t{512} << 10;
// The size of one fresh segment, its guard page apart.
inline constexpr std::size_t kSegmentBytes = std::size_t{4} << 20;
// The most levels one stack holds.
inline constexpr int kHopEvery = 256;

// On the calling thread: the levels entered on the current stack (the
// thread's, or the segment it runs on) and not yet left.
extern constinit thread_local int levels;
// On the calling thread: the address under which a level hops to a fresh
// segment; null until the thread's first descent looks its stack up.
extern constinit thread_local const char* hop_below;
// Looks the calling thread's stack up and sets hop_below: kReserve above its
// lowest address, or, where the system does not say, 64 KiB below the
// caller's frame (the walk soon moves to segments, whose bounds are known).
const char* find_hop_below() noexcept;

// Runs fn(arg) to its end on a fresh segment of the calling thread and
// returns; what fn raises is rethrown here. When no segment can be had, runs
// fn(arg) on the current stack instead.
void run_on_fresh_stack(void (*fn)(void* arg), void* arg);

// Segments taken by the calling thread so far.
std::size_t segments_for_tests() noexcept;

// Runs f() one nesting level deeper: on the current stack while it has
// kReserve bytes left below the caller and fewer than kHopEvery levels, else
// on a fresh segment.
template <class F>
auto descend(F&& f) -> std::invoke_result_t<F&> {
  struct Level {
    Level() { ++levels; }
    ~Level() { --levels; }
  } level;
  const char* limit = hop_below ? hop_below : find_hop_below();
  if (levels < kHopEvery && static_cast<const char*>(__builtin_frame_address(0)) >= limit) return f();
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_on_fresh_stack([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &f);
  } else {
    struct Call {
      std::remove_reference_t<F>& f;
      std::optional<R> out;
    } call{f, std::nullopt};
    run_on_fresh_stack([](void* p) {
      auto& c = *static_cast<Call*>(p);
      c.out.emplace(c.f());
    }, &call);
    return std::move(*call.out);
  }
}

}  // namespace vey::Types::nesting
