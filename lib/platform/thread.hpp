// The library's operating-system threads. Every thread the library starts is
// made here, with a stack of the library's own size: the host's RLIMIT_STACK
// (8 MiB at the usual setting, 2 MiB under `ulimit -s unlimited`, 1 MiB under
// `ulimit -s 1024`) has no say in what the library's work may use.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace vey {

// The stack of every library thread. Deep walks move to heap segments before
// their stack runs short (Types::nesting), so this needs to hold the deepest
// call chain that no walk guards, with margin; at 8 MiB it also holds a
// workflow's steps nested the most a run allows, under the sanitizers too.
inline constexpr std::size_t thread_stack_bytes = std::size_t{8} << 20;

// An operating-system thread with a stack of thread_stack_bytes; otherwise
// used as std::thread is. Not thread-safe: one thread owns the object.
class Thread {
 public:
  Thread() noexcept = default;
  // Starts f() on a new thread. f must not raise (a failure that leaves it
  // ends the process, as with std::thread). Throws std::system_error when no
  // thread can be created.
  explicit Thread(std::move_only_function<void()> f);
  Thread(Thread&& other) noexcept;
  // Ends the process when this object still holds a thread not joined.
  Thread& operator=(Thread&& other) noexcept;
  // Ends the process when the thread was not joined.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Whether a thread is held and not yet joined.
  bool joinable() const noexcept { return joinable_; }
  // Waits for the thread to end. Throws std::system_error when the thread
  // cannot be joined (none held, or it is the calling thread).
  void join();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

// The calling thread's stack: addresses in [low, high), the stack growing down
// from high. Both null when the system does not say.
struct Stack_bounds {
  const char* low = nullptr;
  const char* high = nullptr;
};
Stack_bounds current_stack() noexcept;

}  // namespace vey
