// Deep trees on any thread's stack.
//
// The recursive walks of the module's values (reading and writing JSON
// forms, comparing and destroying Box chains) count their nesting per thread
// through `descend`. At level kFirstHop, and every kHopEvery levels further
// down, the rest of the descent runs on a fresh stack segment taken from the
// heap, so a tree as deep as the JSON reader admits never needs more than a
// few dozen levels of the calling thread's own stack, whatever that stack's
// size. Shallow values pay one thread-local increment per level.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace vey::Types::nesting {

inline constexpr int kFirstHop = 48;
inline constexpr int kHopEvery = 256;

// Levels entered by `descend` and not yet left, on the calling thread.
extern constinit thread_local int depth;

// Runs fn(arg) to its end on a fresh stack segment of the calling thread and
// returns; what fn raises is rethrown here. When no segment can be had, runs
// fn(arg) on the current stack instead.
void run_on_fresh_stack(void (*fn)(void* arg), void* arg);

// Runs f() one nesting level deeper: on the current stack, or on a fresh
// segment at the levels named above.
template <class F>
auto descend(F&& f) -> std::invoke_result_t<F&> {
  struct Level {
    Level() { ++depth; }
    ~Level() { --depth; }
  } level;
  if (depth < kFirstHop || (depth - kFirstHop) % kHopEvery != 0) return f();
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
