/*
 * Tests a single model call and the handling of its errors against a scripted service. With a
 * callback the engine streams: it passes the pieces on to the caller, folds them into one response
 * and takes the closing facts from the service's summary. Without a callback it calls complete and
 * returns that result as it is. The last two tests cover the sorting of errors into context
 * overflow or other, and their text form.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "platform/fiber.hpp"

namespace vey {
namespace {

using Chunk = Types::llm_response_chunk;
using Types::error_category;

// A model service that streams a fixed list of pieces and then answers a
// summary or an error, and completes with a fixed answer. Records which
// operation was called with what.
struct Fake_service {
  std::vector<Chunk> chunks;
  // Starts as a successful value, so a test sets it only when it needs particular closing facts or
  // a failure.
  Result<Types::stream_complete> summary = Types::stream_complete{{}, Types::finish_reason::Stop, 0};
  Result<Types::llm_response> completion = Types::llm_response{};
  std::vector<std::string> calls;
  std::optional<Types::stream_config> stream_config;
  std::size_t tools_seen = 0;

  // The closures refer to this object, so the fake must outlive the service and must not be moved
  // while it is in use. Since they read the fields at call time, they record into the same fake
  // the test inspects.
  Engine::llm_service service() {
    Engine::llm_service s;
    s.complete = [this](const Types::model_config&, const std::vector<Types::tool_descriptor>& tools,
                        const Types::conversation&) {
      calls.push_back("complete");
      tools_seen = tools.size();
      return completion;
    };
    s.stream = [this](const Types::model_config&, const std::vector<Types::tool_descriptor>& tools,
                      const Types::conversation&, const Types::stream_config& config,
                      const Engine::chunk_callback& on_chunk) {
      calls.push_back("stream");
      tools_seen = tools.size();
      stream_config = config;
      // The callback may throw; the loop then ends and no summary is returned.
      for (const auto& c : chunks) on_chunk(c);
      return summary;
    };
    s.close = [] {};
    return s;
  }
};

// The default name is the one StreamFolding expects in the response, as the stream's summary
// carries no model name there.
Types::model_config model(std::string name = "configured-model") {
  Types::model_config m;
  m.model_name = std::move(name);
  return m;
}

Types::usage_stats usage(std::int64_t total) {
  Types::usage_stats u;
  u.total_tokens = total;
  return u;
}

// Always passes a callback, which selects the streaming path. The local sink takes the pieces when
// the caller does not want them.
Result<Types::llm_response> streamed(Fake_service& fake, std::vector<Chunk>* delivered = nullptr) {
  std::vector<Chunk> sink;
  auto& out = delivered ? *delivered : sink;
  return Engine::run_llm_with_optional_streaming(fake.service(), model(), {}, {},
                                                 [&](const Chunk& c) { out.push_back(c); });
}

Types::tool_call call(std::string id, std::string name, Json arguments) {
  return Types::tool_call{std::move(id), std::move(name), std::move(arguments)};
}

// Each row gives the pieces and the response they must fold into. Absent and empty are different
// results: no tool call means none, not an empty list.
TEST(Engine_model_call, StreamFolding) {
  const Json obj = Json::object({{"a", 1}});
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::optional<std::string> text;
    std::optional<std::string> reasoning;
    std::optional<std::vector<Types::tool_call>> tool_calls;
  };
  // Argument pieces are joined as text and parsed at the end, so {"a" followed by :1} gives an
  // object with a = 1. No text at all reads as an empty object, broken JSON as null. A piece with
  // an unknown id is accepted only while exactly one call is open, because with two there is no
  // telling which it belongs to. A repeated start discards the earlier arguments and name but
  // keeps the position.
  const Case cases[] = {
      {"no piece", {}, std::nullopt, std::nullopt, std::nullopt},
      {"text and reasoning",
       {Chunk::Reasoning_delta{"think"}, Chunk::Text_delta{"Hel"}, Chunk::Reasoning_delta{"ing"},
        Chunk::Text_delta{"lo"}, Chunk::Usage_update{usage(7)}, Chunk::Done{Types::finish_reason::Stop}},
       "Hello", "thinking", std::nullopt},
      {"empty text pieces leave the text absent", {Chunk::Text_delta{""}}, std::nullopt, std::nullopt,
       std::nullopt},
      {"arguments joined",
       {Chunk::Tool_call_start{"x", "f"}, Chunk::Tool_call_delta{"x", "{\"a\""}, Chunk::Tool_call_delta{"x", ":1}"}},
       std::nullopt, std::nullopt, std::vector{call("x", "f", obj)}},
      {"empty arguments read as an empty object",
       {Chunk::Tool_call_start{"x", "f"}}, std::nullopt, std::nullopt, std::vector{call("x", "f", Json::object())}},
      {"unparsable arguments read as null",
       {Chunk::Tool_call_start{"x", "f"}, Chunk::Tool_call_delta{"x", "{\"a\":"}}, std::nullopt, std::nullopt,
       std::vector{call("x", "f", Json())}},
      {"order of first start, not of deltas",
       {Chunk::Tool_call_start{"x", "f"}, Chunk::Tool_call_start{"y", "g"}, Chunk::Tool_call_delta{"y", "[1]"},
        Chunk::Tool_call_delta{"x", "2"}},
       std::nullopt, std::nullopt, std::vector{call("x", "f", Json(2)), call("y", "g", Json::array({1}))}},
      {"unknown id goes to the one open call",
       {Chunk::Tool_call_start{"x", "f"}, Chunk::Tool_call_delta{"", "{\"a\":1}"}}, std::nullopt, std::nullopt,
       std::vector{call("x", "f", obj)}},
      {"unknown id with two open calls is dropped",
       {Chunk::Tool_call_start{"x", "f"}, Chunk::Tool_call_start{"y", "g"}, Chunk::Tool_call_delta{"z", "1"}},
       std::nullopt, std::nullopt, std::vector{call("x", "f", Json::object()), call("y", "g", Json::object())}},
      {"delta before any start is dropped", {Chunk::Tool_call_delta{"x", "1"}}, std::nullopt, std::nullopt,
       std::nullopt},
      {"repeated start restarts the call in its place",
       {Chunk::Tool_call_start{"x", "f"}, Chunk::Tool_call_delta{"x", "[1"}, Chunk::Tool_call_start{"y", "g"},
        Chunk::Tool_call_start{"x", "h"}, Chunk::Tool_call_delta{"x", "3"}},
       std::nullopt, std::nullopt, std::vector{call("x", "h", Json(3)), call("y", "g", Json::object())}},
      {"text beside tool calls",
       {Chunk::Text_delta{"Let me look."}, Chunk::Tool_call_start{"x", "f"}, Chunk::Tool_call_delta{"x", "{}"}},
       "Let me look.", std::nullopt, std::vector{call("x", "f", Json::object())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake_service fake;
    fake.chunks = c.chunks;
    // These values differ from the usage of 7 and the Stop reason sent as pieces in the second
    // row, so the checks below show that the summary decides and not the pieces.
    fake.summary = Types::stream_complete{usage(42), Types::finish_reason::Tool_calls, 9};
    std::vector<Chunk> delivered;
    auto r = streamed(fake, &delivered);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(delivered, c.chunks);  // every piece reaches the caller, usage and done too
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->reasoning_content, c.reasoning);
    EXPECT_EQ(r->tool_calls, c.tool_calls);
    EXPECT_EQ(r->finish_reason, Types::finish_reason::Tool_calls);
    EXPECT_EQ(r->usage, usage(42));
    EXPECT_EQ(r->model, "configured-model");
  }
}

// The caller passes no stream settings, so the configuration seen by the service is the engine's
// own.
TEST(Engine_model_call, StreamUsesTheFixedConfiguration) {
  Fake_service fake;
  ASSERT_TRUE(streamed(fake).has_value());
  EXPECT_EQ(fake.calls, std::vector<std::string>{"stream"});
  EXPECT_EQ(fake.stream_config, (Types::stream_config{30.0, std::nullopt, 4096}));
}

// The piece has already reached the caller and cannot be taken back, but the result is the
// service's error, unchanged, with no partial text.
TEST(Engine_model_call, StreamErrorDropsTheFold) {
  Fake_service fake;
  fake.chunks = {Chunk::Text_delta{"partial"}};
  fake.summary = std::unexpected(error_category::External_failure{"reset"});
  std::vector<Chunk> delivered;
  auto r = streamed(fake, &delivered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), error_category{error_category::External_failure{"reset"}});
  EXPECT_EQ(delivered.size(), 1u);
}

TEST(Engine_model_call, CallbackSeesEachPieceBeforeItIsFoldedAndMayStopTheFold) {
  Fake_service fake;
  fake.chunks = {Chunk::Text_delta{"a"}, Chunk::Text_delta{"b"}, Chunk::Text_delta{"c"}};
  int seen = 0;
  // Throws at the second piece. The exception has to travel through the service's loop and the
  // engine to the caller, and the third piece must never arrive, so the counter stays at 2.
  auto stop_at_second = [&](const Chunk&) {
    if (++seen == 2) throw Stream_cancelled();
  };
  EXPECT_THROW(Engine::run_llm_with_optional_streaming(fake.service(), model(), {}, {}, stop_at_second),
               Stream_cancelled);
  EXPECT_EQ(seen, 2);
}

TEST(Engine_model_call, WithoutCallbackCompletesUnchanged) {
  struct Case {
    const char* name;
    Result<Types::llm_response> completion;
  };
  // The model name differs from the configured one, so the comparison would fail if the engine
  // overwrote it on this path as it does when streaming.
  Types::llm_response answer;
  answer.text = "hi";
  answer.model = "reported-by-service";
  const Case cases[] = {
      {"answer", answer},
      {"error", std::unexpected(error_category::Rate_limited{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake_service fake;
    fake.completion = c.completion;
    Types::tool_descriptor tool;
    tool.name = "t";
    // The last argument is the empty callback. The single tool shows that the tool list is passed
    // on.
    auto r = Engine::run_llm_with_optional_streaming(fake.service(), model(), {tool}, {}, {});
    EXPECT_EQ(r, c.completion);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"complete"});
    EXPECT_EQ(fake.tools_seen, 1u);
  }
}

// The decision rests on the error's text, whatever its case, and only for External_failure,
// Invalid_input and Internal. Permission_denied stays Other even with a matching text.
TEST(Engine_model_call, ClassifyEngineError) {
  using E = error_category;
  struct Case {
    E error;
    bool overflow;
  };
  // The match is on set phrases: "context length" and "context_length_exceeded" count, while
  // "context-length" with a hyphen does not.
  const Case cases[] = {
      {E::External_failure{"Exceeded the CONTEXT WINDOW of this model"}, true},
      {E::Invalid_input{"prompt is too long: maximum context is 8k"}, true},
      {E::Internal{"Too Many Tokens"}, true},
      {E::Invalid_input{"token limit reached"}, true},
      {E::External_failure{"error: context_length_exceeded"}, true},
      {E::Invalid_input{"context length"}, true},
      {E::Permission_denied{"context length"}, false},
      {E::Timeout{}, false},
      {E::Rate_limited{}, false},
      {E::Embedding_unsupported{}, false},
      {E::Internal{"context-length"}, false},
      {E::External_failure{"bad gateway"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Engine::error_category_to_string(c.error));
    auto k = Engine::classify_engine_error(c.error);
    if (c.overflow) {
      EXPECT_TRUE(std::holds_alternative<Engine::engine_error_class::Context_length_exceeded>(k));
    } else {
      // Other carries the original error, so nothing is lost by classifying it.
      EXPECT_EQ(k, Engine::engine_error_class{Engine::engine_error_class::Other{c.error}});
    }
  }
}

// A category without a message gives its bare name. One with a message adds a colon, a space and
// the text, and keeps the separator even when the text is empty, as in the last row.
TEST(Engine_model_call, ErrorCategoryToString) {
  using E = error_category;
  const std::pair<E, std::string> cases[] = {
      {E::Timeout{}, "Timeout"},
      {E::Rate_limited{}, "Rate_limited"},
      {E::Embedding_unsupported{}, "Embedding_unsupported"},
      {E::Invalid_input{"a"}, "Invalid_input: a"},
      {E::External_failure{"b"}, "External_failure: b"},
      {E::Permission_denied{"c"}, "Permission_denied: c"},
      {E::Internal{""}, "Internal: "},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(Engine::error_category_to_string(e), text);
}

}  // namespace
}  // namespace vey
