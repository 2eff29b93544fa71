// Openai_provider: reading answers, event streams and embeddings.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/fiber.hpp"
#include "provider_fixtures.hpp"
#include "providers/openai_provider.hpp"

namespace vey::Openai_provider {
namespace {

using Chunk = Types::llm_response_chunk;
using test::Chunk_log;
using test::Script_lines;

using test::parsed;

// Success and failure are both reduced to one string, the answer as JSON or the error text, so a
// single comparison covers every field, including the ones that should stay null or zero.
TEST(Openai_provider, ParseAnswer) {
  struct Case {
    std::string_view name, answer, want;
  };
  // The total is copied from the answer, 9 here, and not summed from 5 and 2. A usage object that
  // lacks a count is discarded as a whole, so its prompt_tokens of 5 becomes 0. A call without a
  // name makes the whole list null, whereas an empty list stays an empty list. A null finish
  // reason reads as Stop. An empty "choices" is an External_failure, but a wrong shape is
  // Internal, and a missing model is reported ahead of the empty choices.
  const Case cases[] = {
      {"text, reasoning, tool calls, usage",
       R"({"model":"g","choices":[{"index":0,"message":{"role":"assistant","content":"Hi","reasoning_content":"r","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls"}],)"
       R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":9,"prompt_tokens_details":{"cached_tokens":3}}})",
       R"({"text":"Hi","reasoning_content":"r","tool_calls":[{"id":"c1","name":"f","arguments":{"a":1}}],"finish_reason":["Tool_calls"],)"
       R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":9,"cached_tokens":3,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"model":"g"})"},
      {"one bad call drops them all; usage missing a count is zero",
       R"({"model":"g","choices":[{"message":{"content":"","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}},{"id":"c2","function":{"arguments":"{}"}}]},"finish_reason":"length"}],"usage":{"prompt_tokens":5}})",
       R"({"text":"","reasoning_content":null,"tool_calls":null,"finish_reason":["Max_tokens"],)"
       R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"model":"g"})"},
      {"null content, empty call list, null finish",
       R"({"model":"g","choices":[{"message":{"content":null,"tool_calls":[]},"finish_reason":null}]})",
       R"({"text":null,"reasoning_content":null,"tool_calls":[],"finish_reason":["Stop"],)"
       R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"model":"g"})"},
      {"content filter", R"({"model":"g","choices":[{"message":{"content":"x"},"finish_reason":"content_filter"}]})",
       R"({"text":"x","reasoning_content":null,"tool_calls":null,"finish_reason":["Content_filter"],)"
       R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"model":"g"})"},
      {"no choices", R"({"model":"g","choices":[]})", "External_failure: No choices in OpenAI response"},
      {"no model", R"({"choices":[]})", "Internal: OpenAI answer: no \"choices\" array or no text \"model\""},
      {"choice not an object", R"({"model":"g","choices":[1]})", "Internal: OpenAI answer: the first choice is not an object"},
      {"finish reason of another kind", R"({"model":"g","choices":[{"finish_reason":1}]})",
       "Internal: OpenAI answer: \"finish_reason\" is neither a text nor null"},
  };
  for (const auto& c : cases) {
    auto got = parse_llm_response(parsed(c.answer));
    EXPECT_EQ(got ? Types::llm_response_to_json(*got).dump() : error_text(got.error()), c.want) << c.name;
  }
}

// Arguments that are not JSON used to drop every call of the answer, so the
// run ended as if the model had answered nothing.
TEST(Openai_provider, UnreadableToolArgumentsKeepTheirCall) {
  // Both calls survive: "{}" becomes an empty object, while the unreadable "{oops" becomes a
  // default Json value, which keeps it distinguishable from a call made without arguments. Compare
  // the nameless call in ParseAnswer, which does drop the list.
  auto got = parse_llm_response(parsed(
      R"({"model":"g","choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}},)"
      R"({"id":"c2","function":{"name":"g","arguments":"{oops"}}]},"finish_reason":"tool_calls"}]})"));
  // The two fatal checks guard the dereferences below, first of the result and then of its
  // optional call list.
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->tool_calls);
  EXPECT_EQ(*got->tool_calls,
            (std::vector<Types::tool_call>{{"c1", "f", Json::object({})}, {"c2", "g", Json()}}));
}

// Stop is also the fallback: "function_call" is not treated as another spelling of "tool_calls".
TEST(Openai_provider, FinishReasons) {
  EXPECT_EQ(parse_finish_reason("stop"), Types::finish_reason::Stop);
  EXPECT_EQ(parse_finish_reason("length"), Types::finish_reason::Max_tokens);
  EXPECT_EQ(parse_finish_reason("tool_calls"), Types::finish_reason::Tool_calls);
  EXPECT_EQ(parse_finish_reason("content_filter"), Types::finish_reason::Content_filter);
  EXPECT_EQ(parse_finish_reason("function_call"), Types::finish_reason::Stop);
}

// Builds one event line. Both arguments are pasted in as raw JSON, so a finish reason must bring
// its own quotes, as in "\"length\"", while the default is the bare word null.
std::string chunk(std::string_view delta, std::string_view finish = "null") {
  return "data: {\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) + ",\"finish_reason\":" +
         std::string(finish) + "}]}";
}

std::string outcome(const Result<Types::stream_complete>& result) {
  return result ? Types::stream_complete_to_json(*result).dump() : error_text(result.error());
}

// Usage arrives in an event of its own with no choices, so a reader that looked only at the first
// choice would miss it.
constexpr std::string_view kUsage =
    R"(data: {"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":6,"total_tokens":10,"prompt_tokens_details":{"cached_tokens":1}}})";
// The final usage expected when a stream brings no usage event: every count is present and zero.
constexpr std::string_view kZero =
    R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0})";

// Either a finish reason or [DONE] completes a stream, and with [DONE] alone the reason is Stop.
// If the lines run out with neither, the result is a failure even though text was delivered. An
// error payload also fails the call, after the chunks before it have reached the callback, and the
// [DONE] behind it does not rescue it. A line that cannot be read is dropped and the stream goes
// on.
TEST(Openai_provider, EventStreams) {
  struct Case {
    std::string_view name;
    std::vector<std::string> lines;
    std::string want_chunks, want;
  };
  // A literal cannot be joined to a string_view with +, so the cases below build their expected
  // text from a std::string.
  const std::string zero(kZero);
  // In the first case call_a starts with empty arguments and gives a start but no delta, and the
  // arguments "null" for call_b give nothing. The empty id at index 0 is looked up as call_a,
  // while index 5 has no known id and goes by "5". That makes nine chunks, the empty text
  // included. The finish reason does not end reading, because the usage comes after it; [DONE]
  // does, so "never" is not delivered.
  const Case cases[] = {
      {"text, reasoning, tool calls, usage, [DONE] with blanks ends reading",
       {chunk(R"({"role":"assistant","content":""})"), "", chunk(R"({"reasoning_content":"think"})"),
        chunk(R"({"content":"Hi"})"),
        chunk(R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"f","arguments":""}},{"index":1,"id":"call_b","function":{"name":"g","arguments":"{}"}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"x\""}},{"index":1,"function":{"arguments":"null"}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"id":"","function":{"arguments":":1}"}},{"index":5,"function":{"arguments":"?"}}]})"),
        chunk("{}", "\"tool_calls\""), std::string(kUsage), "data:  [DONE]  ", chunk(R"({"content":"never"})")},
       "[\"Text_delta\",{\"text\":\"\"}]\n[\"Reasoning_delta\",{\"text\":\"think\"}]\n[\"Text_delta\",{\"text\":\"Hi\"}]\n"
       "[\"Tool_call_start\",{\"tool_call_id\":\"call_a\",\"name\":\"f\"}]\n"
       "[\"Tool_call_start\",{\"tool_call_id\":\"call_b\",\"name\":\"g\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"call_b\",\"args_json\":\"{}\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"call_a\",\"args_json\":\"{\\\"x\\\"\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"call_a\",\"args_json\":\":1}\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"5\",\"args_json\":\"?\"}]\n",
       R"({"final_usage":{"prompt_tokens":4,"completion_tokens":6,"total_tokens":10,"cached_tokens":1,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"finish_reason":["Tool_calls"],"chunks_received":9})"},
      {"a finish reason completes without [DONE]; lines without the blank are ignored",
       {"event: x", "data:{\"choices\":[]}", chunk(R"({"content":"a"})", "\"length\"")},
       "[\"Text_delta\",{\"text\":\"a\"}]\n",
       R"({"final_usage":)" + zero + R"(,"finish_reason":["Max_tokens"],"chunks_received":1})"},
      {"unreadable chunks are dropped",
       {"data: {not json", R"(data: {"choices":[7]})", chunk(R"({"content":"ok"})"), "data: [DONE]"},
       "[\"Text_delta\",{\"text\":\"ok\"}]\n", R"({"final_usage":)" + zero + R"(,"finish_reason":["Stop"],"chunks_received":1})"},
      {"an error payload fails with the server's message",
       {chunk(R"({"content":"a"})"), R"(data: {"error":{"message":"The server had an error","type":"server_error"}})",
        "data: [DONE]"},
       "[\"Text_delta\",{\"text\":\"a\"}]\n", "External_failure: The server had an error"},
      {"the body ends before the answer finished", {chunk(R"({"content":"a"})")}, "[\"Text_delta\",{\"text\":\"a\"}]\n",
       "External_failure: stream ended before completion"},
      {"an empty body", {}, "", "External_failure: stream ended before completion"},
  };
  for (const auto& c : cases) {
    Chunk_log log;
    Script_lines lines(c.lines);
    auto result = read_stream(lines, log.callback());
    // Checked for the failing cases too, since what the callback saw before the error is part of
    // the behaviour.
    EXPECT_EQ(log.text(), c.want_chunks) << c.name;
    EXPECT_EQ(outcome(result), c.want) << c.name;
  }
}

// An ordinary exception from the callback costs the rest of that line but not the stream, and it
// is logged. The first line carries text, reasoning and a finish reason together, so that all
// three effects of the skip can be seen.
TEST(Openai_provider, FailingCallbackSkipsTheRestOfItsLine) {
  // Has to exist before read_stream runs, or the log line checked at the end would not be
  // captured.
  test::Log_capture logs;
  int calls = 0;
  Engine::chunk_callback callback = [&](const Chunk&) {
    // The count goes up before the throw, so the failed call is included in the 2 expected below:
    // "a", which throws, and then "b".
    if (++calls == 1) throw std::runtime_error("consumer broke");
  };
  Script_lines lines({chunk(R"({"content":"a","reasoning_content":"r"})", "\"length\""), chunk(R"({"content":"b"})"),
                      "data: [DONE]"});
  auto result = read_stream(lines, callback);
  ASSERT_TRUE(result) << outcome(result);
  EXPECT_EQ(calls, 2);  // the reasoning chunk of the first line is skipped
  // Counts only "b": a chunk whose callback threw is not received.
  EXPECT_EQ(result->chunks_received, 1);
  EXPECT_EQ(result->finish_reason, Types::finish_reason::Stop);  // the first line's finish was skipped too
  // The three escaped bytes are a dash in UTF-8, written between the reason and the start of the
  // offending line.
  EXPECT_TRUE(logs.has("openai_provider: stream chunk dropped: consumer broke \xE2\x80\x94 data: {\"choices\""));
}

// Stream_cancelled is the exception to the rule in the test above. Were it dropped like other
// exceptions, the [DONE] line would complete the stream and the stop would be lost.
TEST(Openai_provider, StreamStopPassesThrough) {
  Engine::chunk_callback callback = [](const Chunk&) { throw Stream_cancelled(); };
  Script_lines lines({chunk(R"({"content":"a"})"), "data: [DONE]"});
  EXPECT_THROW(read_stream(lines, callback), Stream_cancelled);
}

TEST(Openai_provider, DeltaIdTable) {
  // The table maps a call's index to its id and is carried from one read to the next, so the reads
  // below depend on their order.
  id_table ids;
  auto read = [&](std::string_view text, id_table* table) {
    auto delta = parse_stream_delta(table, parsed(text));
    // Not a fatal assertion, because those need a function returning void and this lambda returns
    // text.
    EXPECT_TRUE(delta);
    return test::chunks_text(delta->tool_chunks);
  };
  // The text "null" counts as no id, so the index stands in for it and the delta is addressed to
  // "2".
  EXPECT_EQ(read(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"null","function":{"arguments":"x"}}]}}]})", &ids),
            "[\"Tool_call_delta\",{\"tool_call_id\":\"2\",\"args_json\":\"x\"}]\n");
  // The first real id for index 2 is announced as a start and remembered. The next read gives only
  // the index and is resolved to c2.
  EXPECT_EQ(read(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2","function":{"name":"n"}}]}}]})", &ids),
            "[\"Tool_call_start\",{\"tool_call_id\":\"c2\",\"name\":\"n\"}]\n");
  EXPECT_EQ(read(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"y"}}]}}]})", &ids),
            "[\"Tool_call_delta\",{\"tool_call_id\":\"c2\",\"args_json\":\"y\"}]\n");
  // Without a table there is nothing to look up, so the same delta falls back to "2" although ids
  // knows c2 by now.
  EXPECT_EQ(read(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"y"}}]}}]})", nullptr),
            "[\"Tool_call_delta\",{\"tool_call_id\":\"2\",\"args_json\":\"y\"}]\n");
  // The entry without an index is skipped, even with an id and a name, and the valid entry after
  // it is still read.
  EXPECT_EQ(read(R"({"choices":[{"delta":{"tool_calls":[{"id":"c9","function":{"name":"n"}},{"index":3,"id":"c3","function":{"name":"m"}}]}}]})", &ids),
            "[\"Tool_call_start\",{\"tool_call_id\":\"c3\",\"name\":\"m\"}]\n");
}

TEST(Openai_provider, Embeddings) {
  struct Case {
    std::string_view name, answer, want;
  };
  // Entries are ordered by index and duplicates are kept in the order they came: both vectors of
  // index 1 follow index 0, [1,2.5] before [3]. One malformed entry, such as an index given as
  // text, fails the whole response, so the caller never gets a shorter list than the answer held.
  // A null error message cannot be quoted, so the missing 'data' is reported in its place.
  const Case cases[] = {
      {"sorted by index, integers as floats",
       R"({"data":[{"index":1,"embedding":[1,2.5]},{"index":0,"embedding":[-0.5]},{"index":1,"embedding":[3]}]})",
       "[[-0.5],[1.0,2.5],[3.0]]"},
      {"empty", R"({"data":[]})", "[]"},
      {"malformed entry", R"({"data":[{"index":0,"embedding":[1]},{"index":"1","embedding":[2]}]})",
       "External_failure: OpenAI embeddings response had malformed entries"},
      {"non-number component", R"({"data":[{"index":0,"embedding":[1,"x"]}]})",
       "External_failure: OpenAI embeddings response had malformed entries"},
      {"error message", R"({"error":{"message":"model not found"}})", "External_failure: model not found"},
      {"error without message", R"({"data":null,"error":{"message":null}})",
       "External_failure: OpenAI embeddings response missing 'data' field"},
      {"neither data nor error", R"({"object":"list"})",
       "Internal: OpenAI embeddings response: no \"data\" array and no \"error\" object"},
  };
  for (const auto& c : cases) {
    auto got = parse_embeddings_response(parsed(c.answer));
    std::string text;
    if (got) {
      Json::Array vectors;
      // Each number becomes a Json value and each vector a nested array, so the dump shows whether
      // integers were turned into floats: 1 must come out as 1.0.
      for (const auto& v : *got) vectors.push_back(Json(Json::Array(v.begin(), v.end())));
      text = Json(std::move(vectors)).dump();
    } else {
      text = error_text(got.error());
    }
    EXPECT_EQ(text, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vey::Openai_provider
