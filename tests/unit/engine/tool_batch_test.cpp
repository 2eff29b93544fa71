// One answer asking for very many tool calls: the batch appends its results
// in place, so its cost grows with the calls, and a parallel batch holds a
// bounded number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "loop_fixtures.hpp"

namespace vey {
namespace {

using namespace std::chrono_literals;
using namespace test;
using E = Types::event;

std::vector<Types::tool_call> numbered_calls(int n) {
  std::vector<Types::tool_call> calls;
  calls.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) calls.push_back(call("c" + std::to_string(k), "t", Json::object({{"k", k}})));
  return calls;
}

TEST(Tool_batch, ManyCallsAreAppendedWithoutCopyingTheConversation) {
  constexpr int kCalls = 20'000;
  struct Case {
    const char* name;
    bool parallel;
    std::vector<std::string> steering;
  };
  const Case cases[] = {
      {"sequential", false, {}},
      {"parallel", true, {}},
      {"sequential, steering texts", false, {"first", "second"}},
      {"parallel, steering texts", true, {"first", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.script.then(calls_answer(numbered_calls(kCalls))).then(answer("done"));
    Tool_registry registry;
    registry.replace("t", [](const Json& in, const Cancellation::token&) -> H { return H::Success{in}; });
    h.options.parallel_tool_execution = c.parallel;
    if (!c.steering.empty()) {
      h.options.steering_queue = Steering_queue::create();
      for (const auto& text : c.steering) h.options.steering_queue->enqueue(text);
    }
    const std::uint64_t copied_before = Engine::messages_copied_for_tests();
    auto r = h.run(agent("a", {tool("t")}), registry);
    const std::uint64_t copied = Engine::messages_copied_for_tests() - copied_before;
    ASSERT_TRUE(r.has_value());

    // System, user, the assistant's calls, one result per call in call order,
    // the steering texts, the answer.
    const auto& messages = r->conversation.messages;
    const std::size_t first_result = 3, first_steering = first_result + kCalls;
    ASSERT_EQ(messages.size(), first_steering + c.steering.size() + 1);
    EXPECT_EQ(messages[2].tool_calls->size(), std::size_t{kCalls});
    for (std::size_t k = 0; k < kCalls; ++k) {
      const auto& m = messages[first_result + k];
      ASSERT_EQ(m.tool_call_id, "c" + std::to_string(k));
      ASSERT_EQ(Message::text_of_message(m), "{\"k\":" + std::to_string(k) + "}");
    }
    const auto lines = transcript(r->conversation);
    for (std::size_t k = 0; k < c.steering.size(); ++k)
      EXPECT_EQ(lines[first_steering + k], "User:" + c.steering[k]);
    EXPECT_EQ(h.script.requests()[1].messages.size(), messages.size() - 1);
    EXPECT_EQ(h.events.of<E::Tool_invoked>().size(), std::size_t{kCalls});
    EXPECT_EQ(h.events.of<E::Tool_completed>().size(), std::size_t{kCalls});
    // A copy of the conversation per result would be about 2e8 messages.
    EXPECT_LE(copied, messages.size());
  }
}

TEST(Tool_batch, ParallelBatchHoldsABoundedNumberOfThreads) {
  constexpr int kCalls = 600;
  Harness h;
  h.script.then(calls_answer(numbered_calls(kCalls))).then(answer("done"));
  Tool_registry registry;
  std::atomic<int> running{0}, most{0};
  std::mutex m;
  std::vector<std::thread::id> threads;
  // Each call stays a moment, so that calls begun together overlap.
  registry.replace("t", [&](const Json& in, const Cancellation::token&) -> H {
    const int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    {
      std::lock_guard l(m);
      if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end())
        threads.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(2ms);
    --running;
    return H::Success{in};
  });
  h.options.parallel_tool_execution = true;
  auto r = h.run(agent("a", {tool("t")}), registry);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(transcript(r->conversation).back(), "Assistant:done");
  EXPECT_EQ(r->conversation.messages[3 + kCalls - 1].tool_call_id, "c" + std::to_string(kCalls - 1));
  // The run's thread and the helpers of the runtime's allowance, not a thread
  // per call; yet the calls did run side by side.
  EXPECT_LE(threads.size(), max_line_threads + 1);
  EXPECT_LE(most.load(), static_cast<int>(max_line_threads) + 1);
  EXPECT_GT(most.load(), 1);
}

}  // namespace
}  // namespace vey
