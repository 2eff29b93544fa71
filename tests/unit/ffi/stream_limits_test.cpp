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

// A model stream that sends a chunk every 100 ms for ever and, as a network
// provider could, takes no notice of the host's stop: only a stop of the
// thread's token ends it.
Result<Types::stream_complete> deaf_endless_stream(const Engine::chunk_callback& on_chunk) {
  for (;;) {
    sleep_for(current_stop_token(), 100ms);
    try {
      on_chunk(Types::llm_response_chunk::Text_delta{"x"});
    } catch (const Stream_cancelled&) {
    }
  }
}

std::string final_of(vey_stream* stream) {
  for (int i = 0; i < 1000; ++i) {
    if (char* text = vey_stream_take_final(stream)) return take(text);
    std::this_thread::sleep_for(10ms);
  }
  return "(no final reply)";
}

// vey_shutdown used to wait for ever behind a run that never ends, also when
// its handle had been freed; the shutdown settings were read nowhere.
TEST(Stream_limits, ShutdownStopsWorkThatOutlastsTheDrain) {
  for (bool free_first : {false, true}) {
    vey_runtime* runtime = start_runtime(deaf_endless_stream, 0.5, 1.0);
    vey_stream* running = vey_stream_start(runtime, "helper", "talk");
    vey_stream* queued = vey_stream_start(runtime, "helper", "talk");
    char* chunk = vey_stream_poll(running, 5000);
    ASSERT_NE(chunk, nullptr);
    ASSERT_NE(chunk, VEY_STREAM_FINISHED);
    vey_result_free(chunk);
    if (free_first) vey_stream_free(running);

    const auto start = std::chrono::steady_clock::now();
    vey_shutdown(runtime);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(took, 0.4) << free_first;  // the drain time was given
    EXPECT_LT(took, 20.0) << free_first;  // not for ever, even on a busy machine

    EXPECT_EQ(final_of(queued), R"({"status": "cancelled", "chunks": []})");
    vey_stream_free(queued);
    if (free_first) continue;
    std::string final_text = final_of(running);
    EXPECT_TRUE(final_text.starts_with(R"({"status": "cancelled", "chunks": [{"chunk":["Text_delta",{"text":"x"}]})"))
        << final_text;
    vey_stream_free(running);
  }
}

TEST(Stream_limits, ShutdownWaitsForWorkThatEndsWithinTheDrain) {
  vey_runtime* runtime = start_runtime(
      [](const Engine::chunk_callback& on_chunk) -> Result<Types::stream_complete> {
        for (int i = 0; i < 5; ++i) {
          sleep_for(current_stop_token(), 100ms);
          on_chunk(Types::llm_response_chunk::Text_delta{"x"});
        }
        return Types::stream_complete{{}, Types::finish_reason::Stop, 5};
      },
      5.0, 1.0);
  vey_stream* stream = vey_stream_start(runtime, "helper", "talk");
  vey_shutdown(runtime);
  EXPECT_TRUE(final_of(stream).starts_with(R"({"status": "ok")"));
  vey_stream_free(stream);
}

}  // namespace
}  // namespace vey::Vey_capi
