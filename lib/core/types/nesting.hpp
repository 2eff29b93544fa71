// Deep trees on any thread's stack.
//
// The recursive walks of the system's values and step trees (reading and
// writing JSON forms, comparing Box chains, running nested workflow steps)
// enter each level through `descend`. A level entered with less than kReserve
// bytes of the current stack left below it, or kHopEvery levels below the
// start of that stack, runs on a stack segment instead (kSegmentBytes with a
// guard page under it), and the levels below it continue there until that
// segment runs short in turn. So a walk of any depth, with frames of any size
// (sanitizer builds included), keeps kReserve bytes below every level for the
// work that the level does without descending, whatever stack its thread was
// given: a library thread's, or the host's own. No one stack holds more than
// kHopEvery levels of walks: what follows a call stack (the thread
// sanitizer's history of one stack grows with the square of its depth) sees
// them in bounded parts. A level that stays pays a thread-local increment and
// a comparison.
//
// Each thread keeps up to kKeptSegments segments it has left for its next
// hops, so steps side by side at a hop cost a switch, not a mapping; the
// thread's kept segments are unmapped when it ends. Segments left beyond
// those go to a pool of the process (at most 128), from which a thread takes
// before it maps. When no segment can be had, the level that needed one
// throws Out_of_stack rather than run on.
//
// Destroying a Box chain cannot fail, so it never needs a segment: `release`
// at a level that would hop hands the value to a loop on the current stack.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vey::Types::nesting {

// The room below every level.
inline constexpr std::size_t kReserve = std::size_t{512} << 10;
// The size of one segment, its guard page apart.
inline constexpr std::size_t kSegmentBytes = std::size_t{1} << 20;
// The most levels one stack holds.
inline constexpr int kHopEvery = 256;
// The most segments a thread keeps for later hops once they are left.
inline constexpr int kKeptSegments = 4;

// A level needed a segment and none could be had.
class Out_of_stack : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// On the calling thread: the levels entered on the current stack (the
// thread's, or the segment it runs on) and not yet left.
extern constinit thread_local int levels;
// On the calling thread: the address under which a level hops to a
// segment; null until the thread's first descent looks its stack up.
extern constinit thread_local const char* hop_below;
// Looks the calling thread's stack up and sets hop_below: kReserve above its
// lowest address, or, where the system does not say, 64 KiB below the
// caller's frame (the walk soon moves to segments, whose bounds are known).
const char* find_hop_below() noexcept;

// Runs fn(arg) to its end on a segment of the calling thread and returns;
// what fn raises is rethrown here. Throws Out_of_stack, without running fn,
// when no segment can be had.
void run_on_fresh_stack(void (*fn)(void* arg), void* arg);

// Releases `p` after the release in progress on the calling thread, or at
// once in a loop that releases whatever such releases hand over meanwhile.
void release_later(std::shared_ptr<const void>&& p) noexcept;

// Test seams. On the calling thread: the segments it ran on so far, the
// segments it mapped so far, and whether only the segments it keeps serve
// from now on (every mapping fails, the process's pool is not drawn on). In
// the process: the segments mapped and not yet unmapped.
std::size_t segments_for_tests() noexcept;
std::size_t mappings_for_tests() noexcept;
void refuse_mappings_for_tests(bool refuse) noexcept;
std::size_t mapped_segments_for_tests() noexcept;

// One level deeper on the calling thread for the object's lifetime.
struct Level {
  Level() noexcept { ++levels; }
  ~Level() { --levels; }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
};

// Whether a level entered here stays on the current stack: it has kReserve
// bytes left below the caller and fewer than kHopEvery levels.
[[gnu::always_inline]] inline bool stays() noexcept {
  const char* limit = hop_below ? hop_below : find_hop_below();
  return levels < kHopEvery && static_cast<const char*>(__builtin_frame_address(0)) >= limit;
}

// Runs f() one nesting level deeper: on the current stack while it stays,
// else on a segment.
template <class F>
auto descend(F&& f) -> std::invoke_result_t<F&> {
  Level level;
  if (stays()) return f();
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

// Drops `p` one nesting level deeper: at once while the level stays, else
// through release_later, so that a chain of any depth is destroyed on the
// current stack without a segment.
template <class T>
void release(std::shared_ptr<const T>& p) noexcept {
  Level level;
  if (stays())
    p.reset();
  else
    release_later(std::move(p));
}

}  // namespace vey::Types::nesting
