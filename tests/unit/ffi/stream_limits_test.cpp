// Streamed runs that never end on their own: what bounds them, what stops
// them, and shutdowns that do not wait for them for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ffi/vey_capi_start.hpp"
#include "ffi/vey_capi_surface.hpp"
#include "platform/json.hpp"

namespace vey::Vey_capi {
namespace {

using namespace std::chrono_literals;

std::string config_with_shutdown(double drain, double grace) {
  return R"({"persistence":["Sqlite",":memory:"],"llm_providers":[],)"
         R"("event_bus":{"buffer_capacity":100,"delivery":{"max_delivery_attempts":1,"initial_retry_delay":1.0,)"
         R"("retry_backoff":["Fixed",1.0],"delivery_timeout":1.0},"dlq_enabled":true,"dlq_max_size":10,)"
         R"("critical_event_types":[]},)"
         R"("default_quota":{"max_concurrent_tasks":4,"max_concurrent_tools_per_agent":4,"max_tokens_per_turn":null,)"
         R"("max_total_tokens":null},"shutdown":{"drain_timeout":)" +
         Json(drain).dump() + R"(,"cancel_grace_period":)" + Json(grace).dump() +
         R"(,"flush_batch_size":10},"eval_limits":{"max_depth":10,"max_node_visits":100},)"
         R"("parallel_tool_execution":false})";
}

constexpr const char* kAgent = R"({"id":"helper","system_prompt":"p","model":{"model_name":"m"},"tools":[]})";

// A runtime whose model service streams with `stream` (complete is unused).
vey_runtime* start_runtime(std::function<Result<Types::stream_complete>(const Engine::chunk_callback&)> stream,
                           double drain = 30.0, double grace = 5.0) {
  auto config = Types::runtime_config_of_json(*Json::parse(config_with_shutdown(drain, grace)));
  EXPECT_TRUE(config) << config.error();
  auto id = locked([&] {
    ensure_started();
    return launch_runtime(*config, [stream]() -> std::expected<Runtime::create_options, std::string> {
      Runtime::create_options options;
      Engine::llm_service service;
      service.complete = [](const auto&, const auto&, const auto&) -> Result<Types::llm_response> {
        return std::unexpected(Types::error_category::Internal{"not used"});
      };
      service.stream = [stream](const auto&, const auto&, const auto&, const auto&, const auto& on_chunk) {
        return stream(on_chunk);
      };
      service.close = [] {};
      options.llm = std::move(service);
      return options;
    });
  });
  EXPECT_TRUE(id) << id.error();
  vey_runtime* handle = make_runtime_handle(*id);
  EXPECT_EQ(vey_register_agent(handle, kAgent), 0);
  return handle;
}

std::string take(char* text) {
  std::string out = text ? text : "(null)";
  vey_result_free(text);
  return out;
}

// The chunks a run records for its reply used to grow without bound.
TEST(Stream_limits, RecordedChunksStopAtTheBodyLimit) {
  const std::string mebibyte(1 << 20, 'x');
  std::atomic<int> sent{0};
  vey_runtime* runtime = start_runtime([&](const Engine::chunk_callback& on_chunk) -> Result<Types::stream_complete> {
    for (;;) {
      on_chunk(Types::llm_response_chunk::Text_delta{mebibyte});
      ++sent;
    }
  });
  std::string reply = take(vey_invoke_stream(runtime, "helper", "talk", nullptr, nullptr));
  EXPECT_EQ(reply, R"({"error": "Invoke_stream failed: [\"Invalid_input\",\"HTTP response body exceeds 104857600 bytes\"]"})");
  EXPECT_GE(sent.load(), 99);
  EXPECT_LE(sent.load(), 100);
  vey_shutdown(runtime);
}

}  // namespace
}  // namespace vey::Vey_capi
