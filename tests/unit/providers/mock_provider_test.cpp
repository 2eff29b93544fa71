// Mock_provider: the scripted model and embedding services.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/fiber.hpp"
#include "provider_fixtures.hpp"
#include "providers/mock_provider.hpp"

namespace vey::Mock_provider {
namespace {

using Types::error_category;

// The conversation is rebuilt from the text alone, so two calls with the same text compare equal.
// The History test relies on this.
Types::conversation asking(std::string text) {
  return test::conversation_of({test::text_message(Types::message_role::User, std::move(text))});
}

std::string answer_of(const Result<Types::llm_response>& response) {
  if (!response) return error_text(response.error());
  return response->text.value_or("<none>");
}

// value() throws if the literal is not valid JSON, so a typo in a test stops that test. The text
// "null" is valid and gives a null argument.
Types::tool_call call(std::string id, std::string name, std::string_view args) {
  return {std::move(id), std::move(name), Json::parse(args).value()};
}

TEST(Mock_provider, RepliesInTurn) {
  auto [service, history] = create({Text_reply{"A"}, Error_reply{error_category::Timeout{}}, Text_reply{"B"}});
  std::vector<std::string> got;
  // Five calls over three replies wrap around, so call i gets reply i % 3 and the fourth call gets
  // "A" again. A scripted error uses up a turn and counts as a call like any other reply.
  for (int i = 0; i < 5; ++i) got.push_back(answer_of(service.complete(test::model_named("m"), {}, asking("q"))));
  EXPECT_EQ(got, (std::vector<std::string>{"A", "Internal: timeout", "B", "A", "Internal: timeout"}));
  EXPECT_EQ(call_count(*history), 5);
}

TEST(Mock_provider, OneOrNoReply) {
  auto [single, h1] = create({Text_reply{"only"}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answer_of(single.complete(test::model_named("m"), {}, asking("q"))), "only");

  // With an empty script the service still succeeds, with a built-in reply. Comparing the whole
  // JSON pins its defaults, including the total of 10 + 20 = 30 tokens.
  auto [none, h2] = create({});
  auto got = none.complete(test::model_named("m"), {}, asking("q"));
  ASSERT_TRUE(got);
  EXPECT_EQ(Types::llm_response_to_json(*got).dump(),
            R"({"text":"mock","reasoning_content":null,"tool_calls":null,"finish_reason":["Stop"],)"
            R"("usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"cached_tokens":0,)"
            R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0},"model":"mock-llm"})");
}

TEST(Mock_provider, FormatError) {
  EXPECT_EQ(format_error(error_category::Timeout{}), "timeout");
  EXPECT_EQ(format_error(error_category::Rate_limited{}), "rate_limited");
  EXPECT_EQ(format_error(error_category::Embedding_unsupported{}), "embedding_unsupported");
  // A category that carries its own text gives just that text. The "Internal: " seen in other
  // tests is not part of what this function returns.
  EXPECT_EQ(format_error(error_category::Permission_denied{"no"}), "no");
  EXPECT_EQ(format_error(error_category::Internal{"x"}), "x");
}

TEST(Mock_provider, Streams) {
  struct Case {
    std::string_view name;
    mock_reply reply;
    std::optional<std::string> reasoning;
    // One JSON value per chunk, each followed by a newline, in the order of delivery.
    std::string want_chunks;
    // Counts the usage and done chunks too: two tool calls make 2 * 2 + 2 = 6, and reasoning plus
    // text make 1 + 1 + 2 = 4.
    std::int64_t want_count;
  };
  const std::string usage = R"(["Usage_update",{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}])";
  // Each tool call gives a start and then a single delta with all its arguments, and the next call
  // begins only after that. The arguments are written out again from the parsed value, which is
  // why {"a": 1} loses its space.
  const Case cases[] = {
      {"two tool calls, no text", Tool_calls_reply{std::nullopt, {call("c1", "f", R"({"a": 1})"), call("c2", "g", "null")}},
       std::nullopt,
       "[\"Tool_call_start\",{\"tool_call_id\":\"c1\",\"name\":\"f\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"c1\",\"args_json\":\"{\\\"a\\\":1}\"}]\n"
       "[\"Tool_call_start\",{\"tool_call_id\":\"c2\",\"name\":\"g\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"c2\",\"args_json\":\"null\"}]\n" +
           usage + "\n[\"Done\",{\"finish_reason\":[\"Tool_calls\"]}]\n",
       6},
      {"text with reasoning", Text_reply{"hello"}, "thinking",
       "[\"Reasoning_delta\",{\"text\":\"thinking\"}]\n[\"Text_delta\",{\"text\":\"hello\"}]\n" + usage +
           "\n[\"Done\",{\"finish_reason\":[\"Stop\"]}]\n",
       4},
  };
  for (const auto& c : cases) {
    options settings;
    settings.reasoning = c.reasoning;
    auto [service, history] = create({c.reply}, settings);
    test::Chunk_log log;
    auto got = service.stream(test::model_named("m"), {}, asking("q"), Types::stream_config{}, log.callback());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(log.text(), c.want_chunks) << c.name;
    EXPECT_EQ(got->chunks_received, c.want_count) << c.name;
    EXPECT_EQ(static_cast<std::int64_t>(log.chunks.size()), c.want_count) << c.name;
    EXPECT_TRUE(last_stream_call(*history)) << c.name;
    // Streamed and complete calls are looked up separately, so a streamed call must not appear
    // among the complete ones.
    EXPECT_FALSE(last_complete_call(*history)) << c.name;
  }
}

TEST(Mock_provider, StreamFailures) {
  auto [failing, h1] = create({Error_reply{error_category::Rate_limited{}}});
  test::Chunk_log log;
  auto got = failing.stream(test::model_named("m"), {}, asking("q"), Types::stream_config{}, log.callback());
  EXPECT_EQ(got ? "ok" : error_text(got.error()), "Internal: rate_limited");
  // A scripted error comes before any output: the consumer sees neither a usage chunk nor a done
  // chunk.
  EXPECT_TRUE(log.chunks.empty());

  auto [service, h2] = create({Text_reply{"x"}});
  // An ordinary exception from the consumer is turned into an Internal error that carries its
  // what() text.
  Engine::chunk_callback broken = [](const Types::llm_response_chunk&) { throw std::runtime_error("consumer broke"); };
  got = service.stream(test::model_named("m"), {}, asking("q"), Types::stream_config{}, broken);
  EXPECT_EQ(got ? "ok" : error_text(got.error()), "Internal: consumer broke");
  // Stream_cancelled is the exception to that rule and must leave stream() unchanged, or a
  // cancellation would look like a failed call.
  Engine::chunk_callback stop = [](const Types::llm_response_chunk&) { throw Stream_cancelled(); };
  EXPECT_THROW(service.stream(test::model_named("m"), {}, asking("q"), Types::stream_config{}, stop), Stream_cancelled);
}

TEST(Mock_provider, ReasoningOnComplete) {
  options settings;
  settings.reasoning = "because";
  // Replaces the default model name in the response. The name in the request, "m", does not appear
  // there.
  settings.model = "other";
  auto [service, history] = create({Tool_calls_reply{"calling", {call("c", "f", "{}")}}}, settings);
  auto got = service.complete(test::model_named("m"), {}, asking("q"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reasoning_content, "because");
  EXPECT_EQ(got->text, "calling");
  // The finish reason follows the kind of reply, even though this one has text as well.
  EXPECT_EQ(got->finish_reason, Types::finish_reason::Tool_calls);
  EXPECT_EQ(got->model, "other");
}

TEST(Mock_provider, Structured) {
  auto [service, history] = create({Text_reply{"A"}, Text_reply{"B"}});
  // Synthesis goes one level deep: "o" has a property of its own but becomes {}. "u" names no type
  // and "v" is not a schema object, and both give null.
  auto schema = Json::parse(R"({"type":"object","properties":{"n":{"type":"number"},"ok":{"type":"boolean"},"o":{"type":"object","properties":{"x":{"type":"string"}}},"u":{},"v":5}})").value();
  auto got = service.complete_structured(test::model_named("m"), {}, asking("q"), schema);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, R"({"n":0.0,"ok":false,"o":{},"u":null,"v":null})");
  EXPECT_FALSE(got->reasoning_content);
  // The replies were not touched.
  EXPECT_EQ(answer_of(service.complete(test::model_named("m"), {}, asking("q"))), "A");

  options fixed;
  // A fixed structured answer wins over the schema, which is passed again below but has no effect
  // on the result.
  fixed.structured = Json::object({{"k", "v"}});
  fixed.reasoning = "never on structured answers";
  auto [configured, h2] = create({}, fixed);
  got = configured.complete_structured(test::model_named("m"), {}, asking("q"), schema);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, R"({"k":"v"})");
  EXPECT_FALSE(got->reasoning_content);
  EXPECT_EQ(call_count(*h2), 1);

  auto models = configured.list_models();
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, std::vector<std::string>{"mock-model"});
  EXPECT_FALSE(configured.supports_native_tools);
  EXPECT_FALSE(configured.context_window);
  EXPECT_FALSE(configured.cache_capabilities);
}

TEST(Mock_provider, SchemaSynthesis) {
  struct Case {
    std::string_view schema, want;
  };
  // At the top level a missing type gives {}, while the same gap inside a property gives null, as
  // the Structured test shows. A properties value that is not an object counts as having none, and
  // a list of types, an unknown type or a schema that is not an object gives null. "number" yields
  // 0.0 but "integer" yields 0.
  const Case cases[] = {
      {R"({"type":"object","properties":{"n":{"type":"number"},"b":{"type":"boolean"}}})", R"({"n":0.0,"b":false})"},
      {R"({"type":"object"})", "{}"},
      {R"({"type":"object","properties":[]})", "{}"},
      {R"({"description":"no type"})", "{}"},
      {R"({"type":"string"})", R"("")"},
      {R"({"type":"integer"})", "0"},
      {R"({"type":"array"})", "[]"},
      {R"({"type":"null"})", "null"},
      {R"({"type":["string","null"]})", "null"},
      {R"({"type":"date"})", "null"},
      {"[1]", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(synthesize_from_schema(Json::parse(c.schema).value()).dump(), c.want) << c.schema;
}

TEST(Mock_provider, History) {
  auto [service, history] = create({});
  EXPECT_FALSE(last_complete_call(*history));
  service.complete(test::model_named("first"), {}, asking("one"));
  service.complete(test::model_named("second"), {}, asking("two"));
  // Recorded in the same list as the plain complete calls, so it becomes the newest entry there.
  service.complete_structured(test::model_named("third"), {}, asking("three"), Json::object());
  test::Chunk_log log;
  service.stream(test::model_named("fourth"), {}, asking("four"), Types::stream_config{}, log.callback());
  service.close();
  service.close();
  // Three complete calls, the structured one included, plus one streamed call. Closing is counted
  // separately, once per close().
  EXPECT_EQ(call_count(*history), 4);
  EXPECT_EQ(history->close_count(), 2);
  // Index 0 is the newest call and higher indexes go back in time, so with three calls index 2 is
  // the first one made. An index of 3 or -1 gives an empty result and not an error.
  EXPECT_EQ(nth_complete_call(*history, 0)->model.model_name, "third");
  EXPECT_EQ(nth_complete_call(*history, 2)->model.model_name, "first");
  EXPECT_FALSE(nth_complete_call(*history, 3));
  EXPECT_FALSE(nth_complete_call(*history, -1));
  EXPECT_EQ(last_stream_call(*history)->conversation, asking("four"));
  EXPECT_EQ(nth_stream_call(*history, 0)->model.model_name, "fourth");
  auto calls = history->complete_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.front().model.model_name, "third");
  // Unix time in seconds passed 1.6e9 in 2020, so the bound rejects a zero timestamp or one
  // counted from the start of the machine.
  EXPECT_GT(calls.front().timestamp, 1.6e9);
  EXPECT_EQ(call_count(*create_history()), 0);
}

TEST(Mock_provider, SharedByThreads) {
  std::vector<mock_reply> replies;
  // Builds the Text_reply directly inside the variant, without a temporary reply.
  for (int i = 0; i < 8; ++i) replies.emplace_back(std::in_place_type<Text_reply>, std::to_string(i));
  auto [service, history] = create(replies);
  // Sized before the threads start. Each call writes its own slot, t * 8 + i, so thread 3 in round
  // 5 writes slot 29; with no shared slot and no growth the vector needs no lock.
  std::vector<std::string> answers(64);
  {
    // A jthread joins when it is destroyed, so closing this block waits for all the calls. The
    // counts below must not move inside it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) answers[t * 8 + i] = answer_of(service.complete(test::model_named("m"), {}, asking("q")));
      });
    }
  }
  EXPECT_EQ(call_count(*history), 64);
  // Every reply went out exactly eight times: no two calls took the same turn.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(std::count(answers.begin(), answers.end(), std::to_string(i)), 8) << i;
}

TEST(Mock_provider, Delay) {
  options settings;
  settings.delay = 0.2;
  auto [service, history] = create({}, settings);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(service.complete(test::model_named("m"), {}, asking("q")));
  // The bound lies 10 milliseconds under the delay to leave room for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

  settings.delay = 30.0;
  auto [slow, h2] = create({}, settings);
  start = std::chrono::steady_clock::now();
  std::stop_source stop;
  Scope::run(stop.get_token(), [&](Scope& scope) {
    // The call runs in its own task so that this one is free to request the stop. Whether the stop
    // arrives before the delay begins or during it, awaiting the promise must give Cancelled.
    auto promise = fork_promise(scope, [&] { return slow.complete(test::model_named("m"), {}, asking("q")); });
    stop.request_stop();
    EXPECT_THROW(promise.await(std::stop_token{}), Cancelled);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // well before the delay
  // A call cancelled in its delay leaves no entry in the history.
  EXPECT_EQ(call_count(*h2), 0);
}

TEST(Mock_provider, Embeddings) {
  auto [service, history] = mock_embed_service();
  auto vectors = service.embed({"alpha", "beta", "alpha"});
  ASSERT_TRUE(vectors);
  ASSERT_EQ(vectors->size(), 3u);
  // The vector depends on the text and not on its position or the call, so both "alpha" entries
  // match while "beta" differs.
  EXPECT_EQ((*vectors)[0], (*vectors)[2]);
  EXPECT_NE((*vectors)[0], (*vectors)[1]);
  for (const auto& v : *vectors) {
    ASSERT_EQ(v.size(), kEmbeddingLength);
    for (double x : v) {
      ASSERT_GT(x, -1.0);
      ASSERT_LT(x, 1.0);
    }
  }
  EXPECT_EQ(vector_for_input(""), vector_for_input(""));
  // An empty list succeeds with no vectors and is still recorded, which is why the count below is
  // 2 and the last call has no texts. The direct vector_for_input calls above are not counted.
  EXPECT_EQ(service.embed({})->size(), 0u);
  EXPECT_EQ(embed_call_count(*history), 2);
  EXPECT_EQ(last_embed_call(*history)->texts, std::vector<std::string>{});
  // As with the model calls, index 0 is the newest, so the first embed call is now at index 1.
  EXPECT_EQ(nth_embed_call(*history, 1)->texts, (std::vector<std::string>{"alpha", "beta", "alpha"}));
  EXPECT_FALSE(nth_embed_call(*history, 2));
  EXPECT_EQ(embed_call_count(*create_embed_history()), 0);
  service.close();
}

}  // namespace
}  // namespace vey::Mock_provider
