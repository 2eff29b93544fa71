// Bounds on what a piece of code costs that hold on a machine busy with other
// work: the processor time of the calling thread rather than wall time (a
// thread waiting for a core costs none), far above the figure of a quiet
// Release build, and looser under the sanitizers.
#pragma once

#include <time.h>

#include <chrono>

namespace vey::test {

// How many times slower (and larger) the sanitized builds make the code they
// check: bounds on time and memory are that much looser under them.
#if defined(__SANITIZE_THREAD__)
inline constexpr double kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double kSanitizerSlowdown = 3;
#else
inline constexpr double kSanitizerSlowdown = 1;
#endif

// A bound set for the Release build, as it stands in this build.
constexpr double scaled(double bound) { return bound * kSanitizerSlowdown; }
template <class Rep, class Period>
auto scaled(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::duration<double, Period>(bound) * kSanitizerSlowdown;
}

// Processor time of the calling thread, in seconds (its system time included).
inline double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The processor time one call of `f` takes on this thread.
template <class F>
double thread_seconds_of(F&& f) {
  const double start = thread_seconds();
  f();
  return thread_seconds() - start;
}

}  // namespace vey::test
