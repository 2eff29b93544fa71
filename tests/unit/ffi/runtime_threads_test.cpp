// Real runtimes (over the scripted model service) driven through the exported
// functions by many host threads at once: blocking invocations and background
// streams, host tool handlers called from the workers, every reply in the
// order its runtime received the requests, and no deadlock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi_test_util.hpp"
#include "ffi/vey_capi_start.hpp"
#include "ffi/vey_capi_surface.hpp"
#include "providers/mock_provider.hpp"

namespace vey::Vey_capi {
namespace {

constexpr int kRuntimes = 3;
constexpr int kHostThreads = 6;
constexpr int kRequestsPerThread = 8;
constexpr int kRequestsPerRuntime = kRequestsPerThread * kHostThreads / kRuntimes;
constexpr int kToolSlot = 11;

const char* kAgent =
    R"({"id":"helper","system_prompt":"p","model":{"model_name":"m"},)"
    R"("tools":[{"name":"echo","description":"d","input_schema":{"type":"object"}}]})";

std::atomic<int> g_tool_calls{0};

const char* echo_handler(int, const char* request) {
  ++g_tool_calls;
  thread_local std::string reply;
  reply = request;
  return reply.c_str();
}

// A runtime whose model first calls the tool with {"k":k}, then answers "r<k>",
// for k = 0, 1, ... in the order the runtime runs its requests.
vey_runtime* start_scripted_runtime() {
  std::vector<Mock_provider::mock_reply> replies;
  for (int k = 0; k < kRequestsPerRuntime; ++k) {
    replies.push_back(Mock_provider::Tool_calls_reply{
        .text = std::nullopt,
        .calls = {Types::tool_call{"call_" + std::to_string(k), "echo", Json::object({{"k", k}})}}});
    replies.push_back(Mock_provider::Text_reply{"r" + std::to_string(k)});
  }
  auto config = Types::runtime_config_of_json(*Json::parse(testing::kRuntimeConfig));
  EXPECT_TRUE(config) << config.error();
  auto id = locked([&] {
    ensure_started();
    return launch_runtime(*config, [replies]() -> std::expected<Runtime::create_options, std::string> {
      Runtime::create_options options;
      options.llm = Mock_provider::create(replies).first;
      return options;
    });
  });
  EXPECT_TRUE(id) << id.error();
  vey_runtime* handle = make_runtime_handle(*id);
  EXPECT_EQ(vey_register_tool_with_handler(handle, "echo", "d", "{}", kToolSlot), 0);
  EXPECT_EQ(vey_register_agent(handle, kAgent), 0);
  return handle;
}

// The text of a reply ("r<k>"), or the reply itself when it is something else.
std::string answer_of(char* reply) {
  std::string text = reply ? reply : "(null)";
  vey_result_free(reply);
  auto json = Json::parse(text);
  if (!json || !json->find("content")) return text;
  const Json* answer = json->find("content")->find("text");
  return answer && answer->is_string() ? answer->as_string() : text;
}

std::string final_of(vey_stream* stream) {
  for (char* chunk; (chunk = vey_stream_poll(stream, 20)) != VEY_STREAM_FINISHED;) vey_result_free(chunk);
  char* final_text = nullptr;
  while (!(final_text = vey_stream_take_final(stream))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  vey_stream_free(stream);
  return answer_of(final_text);
}

TEST(Vey_capi_threads, ManyRuntimesManyHostThreads) {
  g_tool_calls = 0;
  vey_store_python_handler(kToolSlot, echo_handler);
  std::vector<vey_runtime*> runtimes;
  for (int r = 0; r < kRuntimes; ++r) runtimes.push_back(start_scripted_runtime());

  // answers[t]: what thread t's requests answered, in the order it made them.
  std::vector<std::vector<std::string>> answers(kHostThreads);
  std::vector<std::thread> hosts;
  for (int t = 0; t < kHostThreads; ++t)
    hosts.emplace_back([&, t] {
      vey_runtime* runtime = runtimes[t % kRuntimes];
      std::vector<vey_stream*> pending;  // background runs not yet collected
      auto collect = [&] {
        for (auto* stream : pending) answers[t].push_back(final_of(stream));
        pending.clear();
      };
      for (int i = 0; i < kRequestsPerThread; ++i) {
        if (i % 3 == 1) {
          pending.push_back(vey_stream_start(runtime, "helper", "go"));
          continue;
        }
        // A blocking call answers after every run queued before it, so the
        // streams are collected first to keep this thread's order.
        char* reply = vey_invoke(runtime, "helper", "go");
        std::vector<std::string> streamed;
        for (auto* stream : pending) streamed.push_back(final_of(stream));
        pending.clear();
        answers[t].insert(answers[t].end(), streamed.begin(), streamed.end());
        answers[t].push_back(answer_of(reply));
      }
      collect();
    });
  for (auto& h : hosts) h.join();
  for (auto* runtime : runtimes) vey_shutdown(runtime);
  vey_store_python_handler(kToolSlot, nullptr);

  EXPECT_EQ(g_tool_calls.load(), kHostThreads * kRequestsPerThread);
  std::map<int, std::vector<int>> seen;  // runtime -> the k of every answer
  for (int t = 0; t < kHostThreads; ++t) {
    ASSERT_EQ(answers[t].size(), static_cast<std::size_t>(kRequestsPerThread));
    int last = -1;
    for (const auto& answer : answers[t]) {
      ASSERT_EQ(answer.rfind("r", 0), 0u) << answer;
      int k = std::stoi(answer.substr(1));
      EXPECT_GT(k, last) << "thread " << t << " got its answers out of order";
      last = k;
      seen[t % kRuntimes].push_back(k);
    }
  }
  for (auto& [r, ks] : seen) {
    std::sort(ks.begin(), ks.end());
    std::vector<int> all(kRequestsPerRuntime);
    for (int k = 0; k < kRequestsPerRuntime; ++k) all[k] = k;
    EXPECT_EQ(ks, all) << "runtime " << r;
  }
}

}  // namespace
}  // namespace vey::Vey_capi
