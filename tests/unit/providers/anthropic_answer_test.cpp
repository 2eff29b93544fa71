// Anthropic_provider: reading answers and event streams.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/fiber.hpp"
#include "provider_fixtures.hpp"
#include "providers/anthropic_provider.hpp"

namespace vey::Anthropic_provider {
namespace {

using Chunk = Types::llm_response_chunk;
using test::Chunk_log;
using test::Script_lines;
using test::sse;

using test::parsed;

// Checks how a complete Anthropic answer and an Anthropic event stream become the program's own
// response, chunks and summary. Both outcomes are flattened to one string, JSON on success or an
// error text, so a table row needs a single expected value. Whole answers go through
// parse_llm_response and this helper. Streams are scripted line by line into read_stream, which
// hands chunks to a callback while reading and returns the summary at the end. The later tests
// swap in throwing callbacks, count the lines taken, or read the captured log.
std::string response_text(const std::expected<Types::llm_response, std::string>& response) {
  if (!response) return "error: " + response.error();
  return Types::llm_response_to_json(*response).dump();
}

// The first case fixes most of the mapping: texts "a" and "b" join to "ab" with no separator, the
// thinking block leaves reasoning_content null, and a tool_use without "input" gets null
// arguments. The total is computed as 7 + 3 = 10. A count that is not an integer, such as 1.5,
// reads as 0.
TEST(Anthropic_provider, ParseAnswer) {
  struct Case {
    std::string_view name, answer, want;
  };
  // A missing text and an empty text stay distinct: no text block gives null, while a text block
  // holding "" gives "". Absent usage gives zeros, and a null stop reason gives Stop. The error
  // cases show that one bad block fails the whole answer instead of being skipped.
  const Case cases[] = {
      {"texts joined, tool calls in order, usage",
       R"({"id":"m","model":"c1","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"x"},{"type":"tool_use","id":"t1","name":"f","input":{"k":1}},{"type":"text","text":"b"},{"type":"tool_use","id":"t2","name":"g"}],)"
       R"("stop_reason":"tool_use","usage":{"input_tokens":7,"output_tokens":3,"cache_creation_input_tokens":2,"cache_read_input_tokens":1.5}})",
       R"({"text":"ab","reasoning_content":null,"tool_calls":[{"id":"t1","name":"f","arguments":{"k":1}},{"id":"t2","name":"g","arguments":null}],)"
       R"("finish_reason":["Tool_calls"],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10,"cached_tokens":0,"cache_creation_input_tokens":2,"cache_read_input_tokens":0},"model":"c1"})"},
      {"no blocks, no usage, stop reason not a text", R"({"model":"c1","content":[],"stop_reason":null})",
       R"({"text":null,"reasoning_content":null,"tool_calls":null,"finish_reason":["Stop"],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"model":"c1"})"},
      {"max tokens", R"({"model":"c1","content":[{"type":"text","text":""}],"stop_reason":"max_tokens"})",
       R"({"text":"","reasoning_content":null,"tool_calls":null,"finish_reason":["Max_tokens"],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"model":"c1"})"},
      {"no model", R"({"content":[]})", "error: Anthropic answer: no text \"model\""},
      {"content not an array", R"({"model":"c1","content":{}})", "error: Anthropic answer: \"content\" is not an array"},
      {"block type not a text", R"({"model":"c1","content":[{"type":1}]})",
       "error: Anthropic answer: content block without a text \"type\""},
      {"text block without text", R"({"model":"c1","content":[{"type":"text"}]})",
       "error: Anthropic answer: text block without a text \"text\""},
      {"tool use without name", R"({"model":"c1","content":[{"type":"tool_use","id":"t"}]})",
       "error: Anthropic answer: tool_use block without a text \"id\" and \"name\""},
  };
  for (const auto& c : cases) EXPECT_EQ(response_text(parse_llm_response(parsed(c.answer))), c.want) << c.name;
}

TEST(Anthropic_provider, StopReasons) {
  EXPECT_EQ(parse_stop_reason("end_turn"), Types::finish_reason::Stop);
  EXPECT_EQ(parse_stop_reason("tool_use"), Types::finish_reason::Tool_calls);
  EXPECT_EQ(parse_stop_reason("max_tokens"), Types::finish_reason::Max_tokens);
  // Reasons without a counterpart of their own fall back to Stop, so a caller cannot tell a
  // refusal from a normal end by the finish reason.
  EXPECT_EQ(parse_stop_reason("stop_sequence"), Types::finish_reason::Stop);
  EXPECT_EQ(parse_stop_reason("refusal"), Types::finish_reason::Stop);
}

// Gives the summary its starting counts: 10 input, 1 output and 5 cache-read tokens. The output
// count of 1 must be replaced by the later message_delta, not added to it.
constexpr std::string_view kStart =
    R"({"type":"message_start","message":{"id":"m","model":"c","content":[],"usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":5}}})";
// Carries an output count only, so the prompt count must survive from message_start. Used without
// kStart, it gives a prompt count of 0 and a total of 15.
constexpr std::string_view kEnd = R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})";

// The text is pasted into the JSON as it is, so a quote or backslash in it must already be escaped
// by the caller.
std::string text_delta(std::string_view text) {
  return std::string(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")") +
         std::string(text) + R"("}})";
}

// The fragment sits inside a JSON string and is not escaped here. Callers therefore escape twice:
// the C++ literal "{\\\"a\\\":" puts {\"a\": into the event, which decodes to the fragment {"a":
// in the chunk.
std::string json_delta(int index, std::string_view partial) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":"input_json_delta","partial_json":")" + std::string(partial) + R"("}})";
}

struct Stream_case {
  std::string_view name;
  // Lines carry no line ends; an empty string stands for the blank line that closes an event.
  std::vector<std::string> lines;
  // One JSON array per chunk, each followed by a line feed; empty when no chunk is expected.
  std::string want_chunks;
  std::string want;  // the summary as JSON, or the error text
};

std::string outcome(const Result<Types::stream_complete>& result) {
  return result ? Types::stream_complete_to_json(*result).dump() : error_text(result.error());
}

// A stream counts as complete once a message_delta with a stop reason or a message_stop has been
// handled. A body that ends earlier is an External_failure, even if text has already been
// delivered.
TEST(Anthropic_provider, EventStreams) {
  // Appends raw lines to the well-formed events from sse, for input that sse is not used to write,
  // such as "event:message_stop" without a space or an event lacking its closing blank line. The
  // first list is taken by value so it can be extended and returned.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Arguments that arrive before this block carry the block index as their id, "1". Once it has
  // been read, they carry "toolu_1", even the delta with index 7, so the id follows the last
  // started tool call and not the index.
  const std::string tool_start =
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get","input":{}}})";
  // Usage in the first case is 10 prompt tokens from kStart plus 15 from message_delta, 25 in all,
  // and its 6 chunks are two texts, one start and three argument deltas. In the second case
  // message_delta also carries input, so the total is 12 + 30 = 42; its explicit 0 replaces the 5
  // cache reads.
  const Stream_case cases[] = {
      {"text and a tool call; message_stop ends reading",
       with(sse({{"message_start", std::string(kStart)},
                 {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
                 {"ping", R"({"type":"ping"})"},
                 {"content_block_delta", text_delta("Hel")},
                 {"content_block_delta", text_delta("lo")},
                 {"content_block_delta", json_delta(1, "{\\\"early")},
                 {"content_block_start", tool_start},
                 {"content_block_delta", json_delta(1, "{\\\"a\\\":")},
                 {"content_block_delta", json_delta(7, "1}")},
                 {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":15}})"}}),
            {"event: message_stop", "data: {\"type\":\"message_stop\"}", "", "event: content_block_delta",
             "data: " + text_delta("never read"), ""}),
       "[\"Text_delta\",{\"text\":\"Hel\"}]\n[\"Text_delta\",{\"text\":\"lo\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"1\",\"args_json\":\"{\\\"early\"}]\n"
       "[\"Tool_call_start\",{\"tool_call_id\":\"toolu_1\",\"name\":\"get\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"toolu_1\",\"args_json\":\"{\\\"a\\\":\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"toolu_1\",\"args_json\":\"1}\"}]\n",
       R"({"final_usage":{"prompt_tokens":10,"completion_tokens":15,"total_tokens":25,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":5},"finish_reason":["Tool_calls"],"chunks_received":6})"},
      {"message_delta usage that carries input and cache counts replaces them",
       sse({{"message_start", std::string(kStart)},
            {"message_delta", R"({"delta":{"stop_reason":"max_tokens"},"usage":{"input_tokens":12,"output_tokens":30,"cache_read_input_tokens":0,"cache_creation_input_tokens":null}})"}}),
       "",
       R"({"final_usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"finish_reason":["Max_tokens"],"chunks_received":0})"},
      {"two data lines in one event: the second counts",
       {"event: content_block_delta", "data: " + text_delta("first"), "data: " + text_delta("second"), "",
        "event: message_delta", "data: " + std::string(kEnd), ""},
       "[\"Text_delta\",{\"text\":\"second\"}]\n",
       R"({"final_usage":{"prompt_tokens":0,"completion_tokens":15,"total_tokens":15,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"finish_reason":["Stop"],"chunks_received":1})"},
      {"the last event without its blank line is still handled",
       {"event: message_delta", "data: " + std::string(kEnd)}, "",
       R"({"final_usage":{"prompt_tokens":0,"completion_tokens":15,"total_tokens":15,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"finish_reason":["Stop"],"chunks_received":0})"},
      {"malformed events are dropped, the stream goes on",
       with(sse({{"content_block_delta", "not json"}, {"content_block_delta", "[1]"}, {"message_start", R"({"x":1})"},
                 {"content_block_start", R"({"content_block":{"type":"tool_use","id":3}})"},
                 {"content_block_delta", text_delta("ok")}, {"message_delta", std::string(kEnd)}}),
            {": comment", "id: 4", "event:message_stop", "data:{}"}),
       "[\"Text_delta\",{\"text\":\"ok\"}]\n",
       R"({"final_usage":{"prompt_tokens":0,"completion_tokens":15,"total_tokens":15,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"finish_reason":["Stop"],"chunks_received":1})"},
      {"an error event fails with the server's message",
       sse({{"message_start", std::string(kStart)}, {"content_block_delta", text_delta("par")},
            {"error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
            {"message_delta", std::string(kEnd)}}),
       "[\"Text_delta\",{\"text\":\"par\"}]\n", "External_failure: Overloaded"},
      {"an error event without a message gives its data",
       sse({{"error", R"({"type":"error"})"}}), "", R"(External_failure: {"type":"error"})"},
      {"the body ends before the answer finished",
       sse({{"message_start", std::string(kStart)}, {"content_block_delta", text_delta("cut")}}),
       "[\"Text_delta\",{\"text\":\"cut\"}]\n", "External_failure: stream ended before completion"},
      {"data without event names is never an answer", {"data: " + std::string(kEnd), ""}, "",
       "External_failure: stream ended before completion"},
      {"an empty body", {}, "", "External_failure: stream ended before completion"},
      {"message_stop alone completes",
       {"event: message_stop"}, "",
       R"({"final_usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"finish_reason":["Stop"],"chunks_received":0})"},
  };
  for (const auto& c : cases) {
    Chunk_log log;
    Script_lines lines(c.lines);
    auto result = read_stream(lines, log.callback());
    // Chunks are compared for failing streams too: text delivered before an error event or a cut
    // stays delivered.
    EXPECT_EQ(log.text(), c.want_chunks) << c.name;
    EXPECT_EQ(outcome(result), c.want) << c.name;
  }
}

// Were reading to go on past message_stop, the error event behind it would turn the result into a
// failure.
TEST(Anthropic_provider, MessageStopLeavesTheRestUnread) {
  Script_lines lines({"event: message_stop", "data: {}", "", "event: error", "data: {}", ""});
  Chunk_log log;
  EXPECT_TRUE(read_stream(lines, log.callback()));
  // Only the event line is taken: the reader returns on the name itself, without waiting for the
  // data or the blank line.
  EXPECT_EQ(lines.taken(), 1u);
}

// An ordinary exception from the consumer costs one chunk, not the stream. Both deltas reach the
// callback, the first throws, and only the second is counted, so calls is 2 while chunks_received
// is 1.
TEST(Anthropic_provider, FailingCallbackIsLoggedAndNotCounted) {
  test::Log_capture logs;
  int calls = 0;
  Engine::chunk_callback callback = [&](const Chunk&) {
    // The counter is raised before the throw, so the failed call is included in calls.
    if (++calls == 1) throw std::runtime_error("consumer broke");
  };
  Script_lines lines(sse({{"content_block_delta", text_delta("a")},
                          {"content_block_delta", text_delta("b")},
                          {"message_delta", std::string(kEnd)}}));
  auto result = read_stream(lines, callback);
  ASSERT_TRUE(result) << outcome(result);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(result->chunks_received, 1);
  EXPECT_TRUE(logs.has("anthropic_provider: stream text_delta parse error: consumer broke")) << logs.messages().size();
}

// The two cancellation types must leave read_stream, unlike the runtime_error above, which is
// logged and swallowed. Otherwise a consumer could not stop a stream from inside its callback.
TEST(Anthropic_provider, StreamStopPassesThrough) {
  for (bool cancel : {false, true}) {
    Engine::chunk_callback callback = [&](const Chunk&) {
      if (cancel) throw Cancelled();
      throw Stream_cancelled();
    };
    // The closing message_delta makes the stream complete by itself, so a swallowed exception
    // would show up as a normal return.
    Script_lines lines(sse({{"content_block_delta", text_delta("a")}, {"message_delta", std::string(kEnd)}}));
    if (cancel) {
      EXPECT_THROW(read_stream(lines, callback), Cancelled);
    } else {
      EXPECT_THROW(read_stream(lines, callback), Stream_cancelled);
    }
  }
}

TEST(Anthropic_provider, DroppedEventWarning) {
  test::Log_capture logs;
  // The data is not JSON and is longer than the 200 characters that the warning quotes.
  Script_lines lines(sse({{"content_block_delta", std::string(300, 'x')}}));
  Chunk_log log;
  (void)read_stream(lines, log.callback());
  auto messages = logs.messages();
  // Exactly one message: the stream also fails for lack of an ending, but that is reported by the
  // ignored result and not by the log. The assertion must stop the test here, since the lines
  // below index the list.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("anthropic_provider: stream event dropped: JSON parse error"));
  // The bytes are the UTF-8 form of an em dash. Because "data: " stands directly before the 200
  // x's, a longer quotation would not match, which proves the cut. The parser's own wording
  // between start and end is left open.
  EXPECT_TRUE(messages[0].ends_with("\xE2\x80\x94 type: content_block_delta data: " + std::string(200, 'x')));
}

}  // namespace
}  // namespace vey::Anthropic_provider
