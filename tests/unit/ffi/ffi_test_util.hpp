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

// A runtime configuration without providers, with a private state database.
inline constexpr const char* kRuntimeConfig =
    R"({"persistence":["Sqlite",":memory:"],"llm_providers":[],)"
    R"("event_bus":{"buffer_capacity":100,"delivery":{"max_delivery_attempts":1,"initial_retry_delay":1.0,)"
    R"("retry_backoff":["Fixed",1.0],"delivery_timeout":1.0},"dlq_enabled":true,"dlq_max_size":10,)"
    R"("critical_event_types":[]},)"
    R"("default_quota":{"max_concurrent_tasks":4,"max_concurrent_tools_per_agent":4,"max_tokens_per_turn":null,)"
    R"("max_total_tokens":null},"shutdown":{"drain_timeout":1.0,"cancel_grace_period":1.0,"flush_batch_size":10},)"
    R"("eval_limits":{"max_depth":10,"max_node_visits":100},"parallel_tool_execution":false})";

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
