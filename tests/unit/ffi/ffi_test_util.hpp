// Runtimes whose workers serve stub work functions, for the interface's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_surface.hpp"

namespace vey::Vey_capi::testing {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The bound for "at once" (generous: machines are noisy).
constexpr auto kPrompt = 5s;

// Starts a runtime whose worker serves work items without a runtime value.
inline int start_stub_runtime() {
  return locked([] {
    int id = alloc_state();
    auto started = start_worker(id, [](launch& l) {
      worker w;
      l.serve(w);
    });
    EXPECT_TRUE(started) << started.error();
    return id;
  });
}

inline bool stop_stub_runtime(int id) {
  return locked([&] { return stop_worker(id, [](worker&) {}); });
}

}  // namespace vey::Vey_capi::testing
