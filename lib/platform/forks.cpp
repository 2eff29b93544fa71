#include "platform/forks.hpp"

#include <pthread.h>

namespace vey::Forks {

namespace {

std::atomic<std::uint64_t> g_generation{0};

// Runs in the child only, before fork() returns there.
void in_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered while the library loads, before any of its state exists; the
// registration goes with the library when it is unloaded.
const int g_registered = ::pthread_atfork(nullptr, nullptr, &in_child);

}  // namespace

std::uint64_t generation() noexcept {
  (void)g_registered;
  return g_generation.load(std::memory_order_relaxed);
}

}  // namespace vey::Forks
