// The stack size of threads made without attributes, set for a test as a
// host's RLIMIT_STACK sets it.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

#include "platform/thread.hpp"

namespace vey::testing {

// The size of the calling thread's stack.
inline std::size_t stack_size_here() {
  const Stack_bounds s = current_stack();
  return static_cast<std::size_t>(s.high - s.low);
}

// Whether a thread's stack is the size the library asks for. The C library
// may hand a new thread a stack it kept from an ended one, larger or with a
// larger guard carved from it, so a few pages either way count as that size.
inline bool has_library_stack(std::size_t size) {
  constexpr std::size_t slack = std::size_t{64} << 10;
  return size + slack >= thread_stack_bytes && size <= 4 * thread_stack_bytes;
}

// Runs f while threads made without attributes get a stack of `bytes`.
inline void with_default_stack(std::size_t bytes, const std::function<void()>& f) {
  pthread_attr_t saved, changed;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&changed), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&changed, bytes), 0);
  ASSERT_EQ(pthread_setattr_default_np(&changed), 0);
  f();
  EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&changed);
  pthread_attr_destroy(&saved);
}

}  // namespace vey::testing
