// The JSON forms of each family of types: canonical texts that read and are
// written back byte for byte (and read back equal), and refusals with their
// exact texts.
#include <gtest/gtest.h>

#include "cases.hpp"
#include "core/types/types.hpp"

namespace vey::Types {
namespace {

using testing::Bad;
using testing::Good;

// Both usage texts are macros and not constants because adjacent string literals are joined only
// when they are literals: a row writes "usage":)" USAGE0 R"(,"model":"m"}) and gets one JSON text
// at compile time. The two raw pieces meet right after a comma, so no space slips in. The key
// order here is the order in which usage_stats is written, so moving a key would make the good
// rows that embed this text fail their byte comparison.
#define USAGE0                                                                          \
  R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cached_tokens":0,)" \
  R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0})"
// The six counters here are all different (12, 5, 17, 3, 2, 1, with 17 = 12 + 5). If reading or
// writing swapped two fields, the text would change and the row would fail, which the all-zero
// text cannot show. Keep the values distinct when editing, and keep them integers: usage_stats
// refuses a counter such as 1.0.
#define USAGE1                                                                           \
  R"({"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,"cached_tokens":3,)" \
  R"("cache_creation_input_tokens":2,"cache_read_input_tokens":1})"

// --- Messages and content blocks ----------------------------------------------------

const Good kChatGood[] = {
    {VEY_RW(cache_ttl), R"(["Five_min"])"},
    {VEY_RW(cache_ttl), R"(["One_hour"])"},
    {VEY_RW(cache_control), R"({"type_":["Ephemeral"],"ttl":["One_hour"]})"},
    {VEY_RW(cache_control), R"({"type_":["Ephemeral"],"ttl":null})"},
    {VEY_RW(cache_control), R"({"ttl":null,"type_":["Ephemeral"]})",
     R"({"type_":["Ephemeral"],"ttl":null})"},
    {VEY_RW(image_source), R"(["Url","u"])"},
    {VEY_RW(image_source), R"(["Base64","QQ=="])"},
    {VEY_RW(content_block), R"(["Text_block",{"text":"a","cache_control":null}])"},
    {VEY_RW(content_block), R"(["Text_block",{"text":"","cache_control":{"type_":["Ephemeral"],"ttl":["Five_min"]}}])"},
    {VEY_RW(content_block), R"(["Tool_use_block",{"id":"t","name":"x","arguments":null,"cache_control":null}])"},
    {VEY_RW(content_block), R"(["Tool_use_block",{"id":"t","name":"x","arguments":"x","cache_control":null}])"},
    {VEY_RW(content_block), R"(["Tool_use_block",{"id":"t","name":"x","arguments":{"b":[1,2.5],"a":true},"cache_control":null}])"},
    {VEY_RW(content_block), R"(["Tool_result_block",{"tool_use_id":"t","content":"r","cache_control":null}])"},
    {VEY_RW(content_block), R"(["Image_block",{"source":["Url","u"],"media_type":"m","data":"d","cache_control":null}])"},
    {VEY_RW(message_role), R"(["System"])"},
    {VEY_RW(message_role), R"(["User"])"},
    {VEY_RW(message_role), R"(["Assistant"])"},
    {VEY_RW(message_role), R"(["Tool"])"},
    {VEY_RW(tool_call), R"({"id":"c1","name":"t","arguments":{}})"},
    {VEY_RW(message),
     R"({"role":["Assistant"],"content_blocks":[["Text_block",{"text":"hi","cache_control":null}]],)"
     R"("tool_calls":[{"id":"c1","name":"t","arguments":[1]}],"tool_call_id":null,"name":null,"reasoning_content":"r"})"},
    {VEY_RW(message),
     R"({"role":["Tool"],"content_blocks":[],"tool_calls":null,"tool_call_id":"c1","name":"t","reasoning_content":null})"},
    {VEY_RW(conversation), R"({"messages":[],"metadata":[]})"},
    {VEY_RW(conversation), R"({"messages":[],"metadata":[["k",{"a":1}],["_vey_system_prompt_appendix",""]]})"},
};

// The third string is the exact refusal. A wrong case name, a wrong number of arguments or an
// unknown field gives the type alone; a missing or ill-typed field adds its name. A nested type
// refuses under its own name, so a bad ttl gives Types.cache_ttl, but type_ is reported as a field
// of cache_control. When several things are wrong, only one is named: a message without role and
// name reports name, and adding "x":1 turns that into Types.message. An Image_block with a bad
// source and data 5 reports data; with good data, the source is reported.
const Bad kChatBad[] = {
    {VEY_RW(cache_ttl), R"(["five_min"])", "Types.cache_ttl"},
    {VEY_RW(cache_ttl), R"("Five_min")", "Types.cache_ttl"},
    {VEY_RW(cache_control), R"({"type_":["ephemeral"],"ttl":null})", "Types.cache_control.type_"},
    {VEY_RW(cache_control), R"({"type_":"Ephemeral","ttl":null})", "Types.cache_control.type_"},
    {VEY_RW(cache_control), R"({"type_":["Ephemeral","x"],"ttl":null})", "Types.cache_control.type_"},
    {VEY_RW(cache_control), R"({"type_":["Ephemeral"]})", "Types.cache_control.ttl"},
    {VEY_RW(cache_control), R"({"type_":["Ephemeral"],"ttl":["five_min"]})", "Types.cache_ttl"},
    {VEY_RW(cache_control), R"({"type_":["Ephemeral"],"ttl":null,"x":1})", "Types.cache_control"},
    {VEY_RW(cache_control), R"(["Ephemeral"])", "Types.cache_control"},
    {VEY_RW(image_source), R"(["Url",1])", "Types.image_source"},
    {VEY_RW(image_source), R"(["Url"])", "Types.image_source"},
    {VEY_RW(image_source), R"(["File","f"])", "Types.image_source"},
    {VEY_RW(content_block), R"(["Text_block",{"text":"a"}])", "Types.content_block.cache_control"},
    {VEY_RW(content_block), R"(["Text_block",{"text":"a","cache_control":null},1])", "Types.content_block"},
    {VEY_RW(content_block), R"(["Text_block","a"])", "Types.content_block"},
    {VEY_RW(content_block), R"(["text_block",{"text":"a","cache_control":null}])", "Types.content_block"},
    {VEY_RW(content_block), R"(["Text_block",{"text":"a","cache_control":null,"id":"x"}])", "Types.content_block"},
    {VEY_RW(content_block), R"(["Text_block",{"text":1,"cache_control":null}])", "Types.content_block.text"},
    {VEY_RW(content_block), R"(["Text_block",{"text":"a","cache_control":{"type_":["x"],"ttl":null}}])",
     "Types.cache_control.type_"},
    {VEY_RW(content_block), R"(["Tool_result_block",{"tool_use_id":1,"content":"c","cache_control":null}])",
     "Types.content_block.tool_use_id"},
    {VEY_RW(content_block), R"(["Tool_use_block",{"id":"t","name":"x","cache_control":null}])",
     "Types.content_block.arguments"},
    {VEY_RW(content_block), R"(["Image_block",{"source":["Url",1],"media_type":"m","data":"d","cache_control":null}])",
     "Types.image_source"},
    {VEY_RW(content_block), R"(["Image_block",{"source":["Url",1],"media_type":"m","data":5,"cache_control":null}])",
     "Types.content_block.data"},
    {VEY_RW(message_role), R"("User")", "Types.message_role"},
    {VEY_RW(message_role), R"(["user"])", "Types.message_role"},
    {VEY_RW(message),
     R"({"content_blocks":[],"tool_calls":null,"tool_call_id":null,"reasoning_content":null})",
     "Types.message.name"},
    {VEY_RW(message),
     R"({"content_blocks":[],"tool_calls":null,"tool_call_id":null,"reasoning_content":null,"x":1})",
     "Types.message"},
    {VEY_RW(message),
     R"({"role":["user"],"content_blocks":[],"tool_calls":null,"tool_call_id":null,"name":null,"reasoning_content":null})",
     "Types.message_role"},
    {VEY_RW(message),
     R"({"role":["User"],"content_blocks":[["Text_block",{"text":"a"}]],"tool_calls":null,"tool_call_id":null,"name":null,"reasoning_content":null})",
     "Types.content_block.cache_control"},
    {VEY_RW(message),
     R"({"role":["User"],"content_blocks":{},"tool_calls":null,"tool_call_id":null,"name":null,"reasoning_content":null})",
     "Types.message.content_blocks"},
    {VEY_RW(message),
     R"({"role":["User"],"content_blocks":[],"tool_calls":"x","tool_call_id":null,"name":null,"reasoning_content":null})",
     "Types.message.tool_calls"},
    {VEY_RW(message),
     R"({"role":["User"],"content_blocks":[],"tool_calls":[{"id":"c"}],"tool_call_id":null,"name":null,"reasoning_content":null})",
     "Types.tool_call.arguments"},
    {VEY_RW(message),
     R"({"role":["User"],"content_blocks":[],"tool_calls":null,"tool_call_id":5,"name":null,"reasoning_content":null})",
     "Types.message.tool_call_id"},
    {VEY_RW(conversation), R"({"messages":[],"metadata":[["k"]]})", "Types.conversation.metadata"},
    {VEY_RW(conversation), R"({"messages":{},"metadata":[]})", "Types.conversation.messages"},
    {VEY_RW(conversation), R"({"messages":[],"metadata":[],"x":null})", "Types.conversation"},
};

// Both arrays take their size from their initialisers and the loops cover the whole array, so a
// new form needs just a new row. Rows do not depend on each other, and their order carries no
// meaning beyond keeping rows for one type together.
TEST(Types_forms, Messages) {
  // A row with two strings must come back unchanged; a third string gives the expected output
  // where it differs from the input. Here that happens once: a cache_control with ttl before type_
  // is accepted and written with type_ first, so input order is free but output order is fixed.
  // Tool arguments are free JSON and keep their own key order: {"b":[1,2.5],"a":true} is not
  // sorted. Conversation metadata is a list of key and value pairs, not an object.
  for (const Good& c : kChatGood) check(c);
  // Fields that may be empty must still be present: {"type_":["Ephemeral"]} is refused for its
  // missing ttl, while "ttl":null is among the good rows. A change that treats an absent key as
  // null would break such rows here and in the later tables.
  for (const Bad& c : kChatBad) check(c);
}

// --- Model answers and streaming ---------------------------------------------------------

const Good kAnswerGood[] = {
    {VEY_RW(finish_reason), R"(["Stop"])"},
    {VEY_RW(finish_reason), R"(["Tool_calls"])"},
    {VEY_RW(finish_reason), R"(["Max_tokens"])"},
    {VEY_RW(finish_reason), R"(["Content_filter"])"},
    {VEY_RW(usage_stats), USAGE1},
    {VEY_RW(llm_response),
     R"({"text":"Hi","reasoning_content":null,"tool_calls":null,"finish_reason":["Stop"],"usage":)" USAGE0
     R"(,"model":"m"})"},
    {VEY_RW(llm_response),
     R"({"text":"","reasoning_content":"why","tool_calls":[],"finish_reason":["Max_tokens"],"usage":)" USAGE1
     R"(,"model":""})"},
    {VEY_RW(llm_response),
     R"({"text":null,"reasoning_content":null,"tool_calls":[{"id":"a","name":"b","arguments":null}],)"
     R"("finish_reason":["Tool_calls"],"usage":)" USAGE0 R"(,"model":"m"})"},
    {VEY_RW(llm_response_chunk), R"(["Text_delta",{"text":"He"}])"},
    {VEY_RW(llm_response_chunk), R"(["Text_delta",{"text":""}])"},
    {VEY_RW(llm_response_chunk), R"(["Reasoning_delta",{"text":"First"}])"},
    {VEY_RW(llm_response_chunk), R"(["Tool_call_start",{"tool_call_id":"call_1","name":"search"}])"},
    {VEY_RW(llm_response_chunk), R"(["Tool_call_delta",{"tool_call_id":"call_1","args_json":"[1,"}])"},
    {VEY_RW(llm_response_chunk), R"(["Usage_update",)" USAGE1 "]"},
    {VEY_RW(llm_response_chunk), R"(["Done",{"finish_reason":["Stop"]}])"},
    {VEY_RW(stream_config), R"({"chunk_timeout":30.0,"total_timeout":null,"buffer_size":4096})"},
    {VEY_RW(stream_config), R"({"chunk_timeout":30,"total_timeout":60,"buffer_size":4096})",
     R"({"chunk_timeout":30.0,"total_timeout":60.0,"buffer_size":4096})"},
    {VEY_RW(stream_complete), R"({"final_usage":)" USAGE0 R"(,"finish_reason":["Stop"],"chunks_received":42})"},
};

// Where several fields fail, these rows name the one latest in written order: an empty usage
// object reports cache_read_input_tokens, [{}] in tool_calls reports arguments, and text 1 with
// model null reports model. Tool_call_start with {} reports name, and once name is given,
// tool_call_id. The row that wraps the counters in {"usage":...} gives Types.usage_stats, because
// the payload of Usage_update is itself read as usage_stats, where "usage" is an unknown field and
// outranks the missing ones. An integer counter refuses 1.0 even though its value is whole.
const Bad kAnswerBad[] = {
    {VEY_RW(finish_reason), R"("Stop")", "Types.finish_reason"},
    {VEY_RW(llm_response),
     R"({"text":"Hi","tool_calls":null,"finish_reason":["Stop"],"usage":)" USAGE0 R"(,"model":"m"})",
     "Types.llm_response.reasoning_content"},
    {VEY_RW(llm_response),
     R"({"text":"Hi","reasoning_content":null,"tool_calls":null,"finish_reason":"Stop","usage":)" USAGE0
     R"(,"model":"m"})",
     "Types.finish_reason"},
    {VEY_RW(llm_response),
     R"({"text":"Hi","reasoning_content":null,"tool_calls":null,"finish_reason":["Stop"],"usage":)" USAGE0
     R"(,"model":"m","extra":1})",
     "Types.llm_response"},
    {VEY_RW(llm_response),
     R"({"text":"Hi","reasoning_content":null,"tool_calls":null,"finish_reason":["Stop"],"model":"m"})",
     "Types.llm_response.usage"},
    {VEY_RW(llm_response),
     R"({"text":"Hi","reasoning_content":null,"tool_calls":null,"finish_reason":["Stop"],"usage":{},"model":"m"})",
     "Types.usage_stats.cache_read_input_tokens"},
    {VEY_RW(llm_response),
     R"({"text":"Hi","reasoning_content":null,"tool_calls":[{}],"finish_reason":["Stop"],"usage":)" USAGE0
     R"(,"model":"m"})",
     "Types.tool_call.arguments"},
    {VEY_RW(llm_response),
     R"({"text":1,"reasoning_content":null,"tool_calls":null,"finish_reason":["Stop"],"usage":)" USAGE0
     R"(,"model":null})",
     "Types.llm_response.model"},
    {VEY_RW(usage_stats),
     R"({"prompt_tokens":1.0,"completion_tokens":0,"total_tokens":0,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0})",
     "Types.usage_stats.prompt_tokens"},
    {VEY_RW(llm_response_chunk), R"(["Usage_update",{"usage":)" USAGE0 "}]", "Types.usage_stats"},
    {VEY_RW(llm_response_chunk), R"(["Usage_update"])", "Types.llm_response_chunk"},
    {VEY_RW(llm_response_chunk), R"(["Done",{}])", "Types.llm_response_chunk.finish_reason"},
    {VEY_RW(llm_response_chunk), R"(["Done",{"finish_reason":["stop"]}])", "Types.finish_reason"},
    {VEY_RW(llm_response_chunk), R"(["Done",{"finish_reason":["Stop"]},1])", "Types.llm_response_chunk"},
    {VEY_RW(llm_response_chunk), R"(["Tool_call_start",{}])", "Types.llm_response_chunk.name"},
    {VEY_RW(llm_response_chunk), R"(["Tool_call_start",{"name":"x"}])", "Types.llm_response_chunk.tool_call_id"},
    {VEY_RW(llm_response_chunk), R"(["Tool_call_delta",{"tool_call_id":"c","args_json":[1]}])",
     "Types.llm_response_chunk.args_json"},
    {VEY_RW(llm_response_chunk), R"(["text_delta",{"text":"a"}])", "Types.llm_response_chunk"},
    {VEY_RW(llm_response_chunk), R"(["Text_delta",{"text":"a","index":0}])", "Types.llm_response_chunk"},
    {VEY_RW(llm_response_chunk), R"(["Text_delta","a"])", "Types.llm_response_chunk"},
    {VEY_RW(stream_complete), R"({"finish_reason":["Stop"],"chunks_received":1})",
     "Types.stream_complete.final_usage"},
    {VEY_RW(stream_complete), R"({"final_usage":)" USAGE0 R"(,"finish_reason":["Stop"],"chunks_received":1.5})",
     "Types.stream_complete.chunks_received"},
    {VEY_RW(stream_complete), R"({"final_usage":[],"finish_reason":["Stop"],"chunks_received":1})",
     "Types.usage_stats"},
};

// Shared types are tested both alone and inside the records that hold them, since the refusal text
// depends on who refuses. A finish_reason of "Stop" without its brackets gives
// Types.finish_reason, in a bare row and inside llm_response alike, while leaving out usage
// altogether gives Types.llm_response.usage, because the nested reader then has nothing to refuse.
TEST(Types_forms, Answers) {
  // Null and empty stay apart on the way through: text may be null or "", and tool_calls may be
  // null or []. Floating fields accept an integer but are written with a fraction, so
  // chunk_timeout 30 and total_timeout 60 come back as 30.0 and 60.0, while the integer
  // buffer_size stays 4096. The args_json value "[1," is only a piece of JSON, so it has to travel
  // as a plain string and must not be parsed when a chunk is read.
  for (const Good& c : kAnswerGood) check(c);
  // The chunk cases do not share one payload shape, and the refusals depend on that. Done needs an
  // object holding finish_reason, so {} names that field, whereas Usage_update without any
  // argument is a wrong argument count and gives just Types.llm_response_chunk. A surplus argument
  // after a valid Done payload is refused in the same way.
  for (const Bad& c : kAnswerBad) check(c);
}

// --- Model settings and generation results -------------------------------------------

#define MODEL_TAIL R"("model_name":"m","api_base":null,"temperature":0.7,"max_tokens":null,"top_p":null)"

// MODEL_TAIL supplies the five middle fields of model_config and has no braces, so a row must open
// the object with provider and close it after stop_sequences; that leaves both ends free to vary.
// Its temperature is 0.7 so that the text returns unchanged. The row with temperature 1 is spelled
// out in full because it needs a second text with 1.0. An expires_at of 0 likewise becomes 0.0,
// but integer fields such as max_tokens keep 1024 as it is.
const Good kSettingsGood[] = {
    {VEY_RW(model_config), R"({"provider":["Custom","mock"],)" MODEL_TAIL R"(,"stop_sequences":null})"},
    {VEY_RW(model_config),
     R"({"provider":["Anthropic"],"model_name":"m","api_base":"http://h","temperature":1.5,"max_tokens":1024,"top_p":0.9,"stop_sequences":[]})"},
    {VEY_RW(model_config), R"({"provider":["Openai"],)" MODEL_TAIL R"(,"stop_sequences":["a","b"]})"},
    {VEY_RW(model_config), R"({"provider":["Ollama"],"model_name":"m","api_base":null,"temperature":1,"max_tokens":null,"top_p":null,"stop_sequences":null})",
     R"({"provider":["Ollama"],"model_name":"m","api_base":null,"temperature":1.0,"max_tokens":null,"top_p":null,"stop_sequences":null})"},
    {VEY_RW(generate_result),
     R"({"text":"t","finish_reason":["Max_tokens"],"continuations":2,"total_tokens":17,"session_id":"s","elapsed":1.25})"},
    {VEY_RW(generate_result),
     R"({"text":"","finish_reason":["Stop"],"continuations":0,"total_tokens":null,"session_id":"unknown","elapsed":0.0})"},
    {VEY_RW(approval_pending_info), R"({"run_id":"r","agent_id":"a","tool_name":"t","expires_at":300.0})"},
    {VEY_RW(approval_pending_info), R"({"run_id":"r","agent_id":"a","tool_name":"t","expires_at":0})",
     R"({"run_id":"r","agent_id":"a","tool_name":"t","expires_at":0.0})"},
};

// The provider is read as part of model_config, so its faults give Types.model_config.provider and
// no type of its own. Its argument count is exact: Custom takes one string, so ["Custom"] and
// ["Custom","a","b"] are both refused, and so is an argument after Openai. One row ends MODEL_TAIL
// with a bare "}" and also has a bad provider; the missing stop_sequences is what gets reported.
// This pins which fault wins, so do not repair either half of that row.
const Bad kSettingsBad[] = {
    {VEY_RW(model_config), R"({"provider":["openai"],)" MODEL_TAIL R"(,"stop_sequences":null})",
     "Types.model_config.provider"},
    {VEY_RW(model_config), R"({"provider":"Openai",)" MODEL_TAIL R"(,"stop_sequences":null})",
     "Types.model_config.provider"},
    {VEY_RW(model_config), R"({"provider":["Custom"],)" MODEL_TAIL R"(,"stop_sequences":null})",
     "Types.model_config.provider"},
    {VEY_RW(model_config), R"({"provider":["Custom","a","b"],)" MODEL_TAIL R"(,"stop_sequences":null})",
     "Types.model_config.provider"},
    {VEY_RW(model_config), R"({"provider":["Openai","x"],)" MODEL_TAIL R"(,"stop_sequences":null})",
     "Types.model_config.provider"},
    {VEY_RW(model_config), R"({"provider":["Openai"],"model_name":"m","api_base":null,"temperature":0.7,"max_tokens":1024.0,"top_p":null,"stop_sequences":null})",
     "Types.model_config.max_tokens"},
    {VEY_RW(model_config), R"({"provider":["Openai"],)" MODEL_TAIL R"(,"stop_sequences":["a",1]})",
     "Types.model_config.stop_sequences"},
    {VEY_RW(model_config), R"({"provider":"bad",)" MODEL_TAIL "}", "Types.model_config.stop_sequences"},
    {VEY_RW(model_config), R"({"provider":["Openai"],)" MODEL_TAIL R"(,"stop_sequences":null,"x":0})",
     "Types.model_config"},
    {VEY_RW(generate_result),
     R"({"text":"t","finish_reason":["Nope"],"continuations":2,"total_tokens":17,"session_id":"s","elapsed":1.25})",
     "Types.finish_reason"},
    {VEY_RW(generate_result),
     R"({"text":"t","continuations":2,"total_tokens":17,"session_id":"s","elapsed":1.25})",
     "Types.generate_result.finish_reason"},
    {VEY_RW(generate_result),
     R"({"text":"t","finish_reason":["Stop"],"continuations":2,"total_tokens":1.5,"session_id":"s","elapsed":1.25})",
     "Types.generate_result.total_tokens"},
    {VEY_RW(approval_pending_info), R"({"run_id":"r","agent_id":"a","expires_at":0})",
     "Types.approval_pending_info.tool_name"},
    {VEY_RW(approval_pending_info), R"({"run_id":"r","agent_id":"a","tool_name":"t","expires_at":"0"})",
     "Types.approval_pending_info.expires_at"},
};

// The generate_result rows keep two failures of one field apart: an unknown case in finish_reason
// is refused by the nested type as Types.finish_reason, but leaving the key out is refused by the
// record as Types.generate_result.finish_reason.
TEST(Types_forms, ModelSettings) {
  // Nothing in the accepted texts ties fields together: total_tokens may be null next to a
  // finished result, and stop_sequences may be null, [] or a filled list, with null and [] written
  // back as they came. Merging null and [] into one value on reading would break the byte
  // comparison.
  for (const Good& c : kSettingsGood) check(c);
  // Number conversion goes one way only. Temperature takes 1 and writes 1.0, but max_tokens
  // refuses 1024.0 and total_tokens refuses 1.5. Strings are not converted at all, so an
  // expires_at of "0" is refused even though 0 is accepted.
  for (const Bad& c : kSettingsBad) check(c);
}

// --- Tool results, expressions, permissions -------------------------------------------

const Good kToolsGood[] = {
    {VEY_RW(handler_result), R"(["Success",null])"},
    {VEY_RW(handler_result), R"(["Success",{"a":[1,"x"]}])"},
    {VEY_RW(handler_result), R"(["Error",{"category":["Timeout"],"message":"m","retryable":false,"metadata":[]}])"},
    {VEY_RW(handler_result),
     R"(["Error",{"category":["Internal","x"],"message":"Tool 't' exceeded tool_timeout of 2s","retryable":true,)"
     R"("metadata":[["tool_timeout_seconds",2.0],["tool","t"],["tool","u"]]}])"},
    {VEY_RW(handler_result), R"(["Handoff",{"target_agent_id":"a","carry_context":true,"task":null}])"},
    {VEY_RW(handler_result), R"(["Handoff",{"target_agent_id":"a","carry_context":false,"task":"do"}])"},
    {VEY_RW(handler_result),
     R"(["Approval_required",{"tool_name":"t","tool_input":{"a":1},"prompt":"p","timeout":null,"allowed_roles":[]}])"},
    {VEY_RW(handler_result),
     R"(["Approval_required",{"tool_name":"t","tool_input":null,"prompt":"p","timeout":30,"allowed_roles":["ops"]}])",
     R"(["Approval_required",{"tool_name":"t","tool_input":null,"prompt":"p","timeout":30.0,"allowed_roles":["ops"]}])"},
    {VEY_RW(expression),
     R"(["And",["Has_key",["Variable","a.b"],"k"],["Not",["Is_empty",["Variable","x"]]]])"},
    {VEY_RW(expression),
     R"(["Or",["Equals",["Literal",null],["Literal",{"a":1}]],["Not_equals",["Variable","v"],["Literal",2]]])"},
    {VEY_RW(expression),
     R"(["Contains",["Greater_than",["Literal",1],["Literal",2.5]],["Less_than",["Literal","3"],["Variable","n.0"]]])"},
    {VEY_RW(expression), R"(["Matches",["Variable","s"],"^a\\(b\\|c\\)+"])"},
    {VEY_RW(tool_permission), R"(["Allow"])"},
    {VEY_RW(tool_permission), R"(["Confirm"])"},
    {VEY_RW(tool_permission), R"(["Deny"])"},
    {VEY_RW(tool_permission), R"(["Role_based",{"allowed_roles":[]}])"},
    {VEY_RW(tool_permission), R"(["Role_based",{"allowed_roles":["a","a"]}])"},
    {VEY_RW(tool_permission), R"(["Condition_based",["Literal",true]])"},
    {VEY_RW(tool_mode), R"(["Native"])"},
    {VEY_RW(tool_mode), R"(["Synthesized"])"},
    {VEY_RW(tool_mode), R"(["Json_mode"])"},
    {VEY_RW(tool_mode), R"(["Auto"])"},
};

// Cases with a positional argument have no field to name, so their faults give the type alone:
// ["Success"] and ["Success",1,2] both give Types.handler_result. The expression type is recursive
// and reports no depth: an unknown case inside And gives the same Types.expression as one at the
// top. Condition_based hands its argument to that reader, so ["Nope"] there is refused as
// Types.expression and not as tool_permission. Role_based with [] fails as a payload that is not
// an object, while {} gets further and reports the missing allowed_roles.
const Bad kToolsBad[] = {
    {VEY_RW(handler_result), R"(["Success"])", "Types.handler_result"},
    {VEY_RW(handler_result), R"(["Success",1,2])", "Types.handler_result"},
    {VEY_RW(handler_result), R"(["Error",{"category":["Timeout"],"message":"m","retryable":false}])",
     "Types.handler_result.metadata"},
    {VEY_RW(handler_result), R"(["Error",{"category":["Timeout"],"message":"m","retryable":false,"metadata":[],"x":1}])",
     "Types.handler_result"},
    {VEY_RW(handler_result), R"(["Error",{"category":["Nope"],"message":"m","retryable":false,"metadata":[]}])",
     "Types.error_category"},
    {VEY_RW(handler_result), R"(["Error",{"category":["Timeout"],"message":"m","retryable":false,"metadata":[[1,2]]}])",
     "Types.handler_result.metadata"},
    {VEY_RW(handler_result), R"(["Error",{"category":["Timeout"],"message":"m","retryable":"no","metadata":[]}])",
     "Types.handler_result.retryable"},
    {VEY_RW(handler_result), R"(["Handoff",{"target_agent_id":"a","carry_context":true}])",
     "Types.handler_result.task"},
    {VEY_RW(handler_result),
     R"(["Approval_required",{"tool_name":"t","tool_input":null,"prompt":"p","timeout":null,"allowed_roles":"ops"}])",
     "Types.handler_result.allowed_roles"},
    {VEY_RW(handler_result),
     R"(["Approval_required",{"tool_name":"t","prompt":"p","timeout":null,"allowed_roles":[]}])",
     "Types.handler_result.tool_input"},
    {VEY_RW(handler_result), R"(["Handoff",[]])", "Types.handler_result"},
    {VEY_RW(expression), R"(["Has_key",["Variable","x"],5])", "Types.expression"},
    {VEY_RW(expression), R"(["Not",["Literal",1],["Literal",2]])", "Types.expression"},
    {VEY_RW(expression), R"(["Variable",1])", "Types.expression"},
    {VEY_RW(expression), R"(["Literal"])", "Types.expression"},
    {VEY_RW(expression), R"(["And",["Literal",1],["Nope"]])", "Types.expression"},
    {VEY_RW(tool_permission), R"(["Role_based",[]])", "Types.tool_permission"},
    {VEY_RW(tool_permission), R"(["Allow",1])", "Types.tool_permission"},
    {VEY_RW(tool_permission), R"(["Role_based",{"allowed_roles":[1]}])", "Types.tool_permission.allowed_roles"},
    {VEY_RW(tool_permission), R"(["Role_based",{}])", "Types.tool_permission.allowed_roles"},
    {VEY_RW(tool_permission), R"(["Condition_based",["Nope"]])", "Types.expression"},
    {VEY_RW(tool_mode), R"("Auto")", "Types.tool_mode"},
    {VEY_RW(tool_mode), R"(["auto"])", "Types.tool_mode"},
    {VEY_RW(tool_mode), R"(["Auto",1])", "Types.tool_mode"},
};

// The expression rows build trees by nesting arrays, case name first and operands after it.
// Operand counts are part of the form: Not with two operands is refused, and Has_key needs an
// expression followed by a plain string, so a key of 5 fails.
TEST(Types_forms, ToolResults) {
  // Error metadata is an ordered list of pairs: the row with "tool" twice must keep both entries
  // in order, so storing it in a map would lose one. Repeated roles ["a","a"] are kept too. A
  // typed timeout turns 30 into 30.0, but numbers in free JSON keep their kind, so ["Literal",2]
  // stays 2 and tool_timeout_seconds stays 2.0. In the Matches row the doubled backslashes are
  // JSON escapes, as a raw literal adds none; the pattern held in memory is ^a\(b\|c\)+.
  for (const Good& c : kToolsGood) check(c);
  // Free JSON is free only in the value: a metadata pair [1,2] is refused because its key is not a
  // string. Likewise tool_input may be null but not absent, so leaving it out names the field.
  for (const Bad& c : kToolsBad) check(c);
}

// --- Agent strategies and prompts -------------------------------------------------------

#define QUOTA R"({"max_concurrent_tasks":10,"max_concurrent_tools_per_agent":5,)"

// The row with max_total_tokens 4611686018427387903, which is 2^62 - 1, guards against passing
// integers through a double: the nearest double is one higher, so the text would change. QUOTA
// opens the object and ends in a comma, so a row must supply the last two fields and the closing
// brace. Threshold and delay values are floating, hence Below_threshold 1 becomes 1.0 and Fixed 2
// becomes 2.0, whereas Cooldown_active holds an integer and keeps 3.
const Good kAgentGood[] = {
    {VEY_RW(skill_prompt_zone), R"(["Stable_prompt","s"])"},
    {VEY_RW(skill_prompt_zone), R"(["Volatile_prompt",""])"},
    {VEY_RW(skill_prompt_zone), R"(["Both_prompts",{"stable":"a","volatile":"b"}])"},
    {VEY_RW(context_strategy), R"(["Truncate_oldest",{"keep_system":true,"min_messages":4}])"},
    {VEY_RW(context_strategy), R"(["Summarize",{"max_tokens":4000,"summary_model":null}])"},
    {VEY_RW(context_strategy),
     R"(["Summarize",{"max_tokens":8000,"summary_model":{"provider":["Ollama"],)" MODEL_TAIL
     R"(,"stop_sequences":null}}])"},
    {VEY_RW(context_strategy), R"(["Sliding_window",{"max_messages":100,"max_tokens":200000}])"},
    {VEY_RW(context_compression_skip_reason), R"(["No_strategy"])"},
    {VEY_RW(context_compression_skip_reason), R"(["No_window_size"])"},
    {VEY_RW(context_compression_skip_reason), R"(["Below_threshold",0.25])"},
    {VEY_RW(context_compression_skip_reason), R"(["Below_threshold",1])", R"(["Below_threshold",1.0])"},
    {VEY_RW(context_compression_skip_reason), R"(["Cooldown_active",3])"},
    {VEY_RW(retryable_condition), R"(["Timeout"])"},
    {VEY_RW(retryable_condition), R"(["Rate_limited"])"},
    {VEY_RW(retryable_condition), R"(["External_failure"])"},
    {VEY_RW(retryable_condition), R"(["Connection_error"])"},
    {VEY_RW(retryable_condition), R"(["Any_retryable"])"},
    {VEY_RW(backoff_strategy), R"(["Exponential",{"base":1.0,"max_delay":30.0}])"},
    {VEY_RW(backoff_strategy), R"(["Fixed",2])", R"(["Fixed",2.0])"},
    {VEY_RW(backoff_strategy), R"(["Linear",{"increment":0.5,"max_delay":10.0}])"},
    {VEY_RW(retry_policy),
     R"({"max_attempts":3,"initial_delay":1.0,"backoff":["Exponential",{"base":1.0,"max_delay":8.0}],)"
     R"("retry_on":[["Timeout"],["Rate_limited"],["External_failure"]],"jitter":null})"},
    {VEY_RW(retry_policy),
     R"({"max_attempts":0,"initial_delay":0.0,"backoff":["Fixed",1.5],"retry_on":[],"jitter":0.1})"},
    {VEY_RW(resource_quota), QUOTA R"("max_tokens_per_turn":null,"max_total_tokens":null})"},
    {VEY_RW(resource_quota), QUOTA R"("max_tokens_per_turn":100,"max_total_tokens":4611686018427387903})"},
    {VEY_RW(system_prompt_template), R"({"template":"Hi {{name}}","variables":["name"],"required":[]})"},
    {VEY_RW(cache_strategy), R"(["No_caching"])"},
    {VEY_RW(cache_strategy), R"(["With_cache_of",["Five_min"]])"},
    {VEY_RW(cache_strategy), R"(["With_cache_of",["One_hour"]])"},
    {VEY_RW(zone_tag), R"(["Zone_stable"])"},
    {VEY_RW(zone_tag), R"(["Zone_volatile"])"},
    {VEY_RW(system_prompt), R"({"sp_raw":"","sp_zone":["Zone_stable"]})"},
};

// Integers are judged by spelling, not value: max_concurrent_tasks 1e1 equals 10 and is still
// refused. A misspelt key counts as unknown before the proper one counts as missing, so volatile_
// gives Types.skill_prompt_zone, while leaving volatile out gives
// Types.skill_prompt_zone.volatile; template_ and template behave alike. An explicit null is an
// argument, so ["No_strategy",null] has one too many. An empty summary_model is refused by the
// nested reader as Types.model_config.stop_sequences.
const Bad kAgentBad[] = {
    {VEY_RW(skill_prompt_zone), R"(["Both_prompts",{"stable":"a"}])", "Types.skill_prompt_zone.volatile"},
    {VEY_RW(skill_prompt_zone), R"(["Both_prompts",{"stable":"a","volatile_":"b"}])", "Types.skill_prompt_zone"},
    {VEY_RW(skill_prompt_zone), R"(["Stable_prompt",1])", "Types.skill_prompt_zone"},
    {VEY_RW(context_strategy), R"(["Summarize",{"max_tokens":4000}])", "Types.context_strategy.summary_model"},
    {VEY_RW(context_strategy), R"(["Summarize",{"max_tokens":4000.0,"summary_model":null}])",
     "Types.context_strategy.max_tokens"},
    {VEY_RW(context_strategy), R"(["Sliding_window",{"max_messages":100,"max_tokens":"x"}])",
     "Types.context_strategy.max_tokens"},
    {VEY_RW(context_strategy), R"(["Summarize",{"max_tokens":1,"summary_model":{}}])",
     "Types.model_config.stop_sequences"},
    {VEY_RW(context_strategy), R"(["Truncate_oldest",{"keep_system":1,"min_messages":4}])",
     "Types.context_strategy.keep_system"},
    {VEY_RW(context_compression_skip_reason), R"(["Cooldown_active",1.5])", "Types.context_compression_skip_reason"},
    {VEY_RW(context_compression_skip_reason), R"(["No_strategy",null])", "Types.context_compression_skip_reason"},
    {VEY_RW(backoff_strategy), R"(["Fixed"])", "Types.backoff_strategy"},
    {VEY_RW(backoff_strategy), R"(["Fixed","2"])", "Types.backoff_strategy"},
    {VEY_RW(backoff_strategy), R"(["Exponential",{"base":1}])", "Types.backoff_strategy.max_delay"},
    {VEY_RW(backoff_strategy), R"(["Linear",{"increment":null,"max_delay":1}])", "Types.backoff_strategy.increment"},
    {VEY_RW(retry_policy),
     R"({"max_attempts":3,"initial_delay":1,"backoff":["Fixed",1],"retry_on":[["Timeout"],["Nope"]],"jitter":null})",
     "Types.retryable_condition"},
    {VEY_RW(retry_policy),
     R"({"max_attempts":3,"initial_delay":1,"backoff":["Fixed"],"retry_on":[],"jitter":null})",
     "Types.backoff_strategy"},
    {VEY_RW(retry_policy), R"({"max_attempts":3,"initial_delay":1,"backoff":["Fixed",1],"retry_on":"x","jitter":null})",
     "Types.retry_policy.retry_on"},
    {VEY_RW(resource_quota), QUOTA R"("max_total_tokens":null})", "Types.resource_quota.max_tokens_per_turn"},
    {VEY_RW(resource_quota), R"({"max_concurrent_tasks":1e1,"max_concurrent_tools_per_agent":5,"max_tokens_per_turn":null,"max_total_tokens":null})",
     "Types.resource_quota.max_concurrent_tasks"},
    {VEY_RW(system_prompt_template), R"({"template":"t","variables":["a",1],"required":[]})",
     "Types.system_prompt_template.variables"},
    {VEY_RW(system_prompt_template), R"({"template_":"t","variables":[],"required":[]})",
     "Types.system_prompt_template"},
    {VEY_RW(system_prompt_template), R"({"variables":[],"required":[]})", "Types.system_prompt_template.template"},
    {VEY_RW(cache_strategy), R"(["With_cache_of"])", "Types.cache_strategy"},
    {VEY_RW(cache_strategy), R"(["With_cache_of",["five_min"]])", "Types.cache_ttl"},
    {VEY_RW(zone_tag), R"(["Stable"])", "Types.zone_tag"},
    {VEY_RW(system_prompt), R"({"sp_raw":"","sp_zone":["Zone_x"]})", "Types.zone_tag"},
    {VEY_RW(system_prompt), R"({"sp_raw":null,"sp_zone":["Zone_stable"]})", "Types.system_prompt.sp_raw"},
};

// Several of these types contain others from the same table, such as a backoff_strategy inside
// retry_policy, so a change to the form of one affects rows of the other. The inner refusal passes
// through unchanged: a retry_policy with ["Fixed"] reports Types.backoff_strategy, without mention
// of the backoff field.
TEST(Types_forms, AgentStrategies) {
  // The Summarize row shows how MODEL_TAIL nests: after stop_sequences the text closes the model,
  // then the payload, then the array, hence "}}]". Reading checks form and not sense, so a
  // retry_policy with max_attempts 0 and an empty retry_on is accepted. Any range rule added to
  // the reader would have to deal with that row.
  for (const Good& c : kAgentGood) check(c);
  // Booleans are strict as well, so keep_system 1 is refused by name. Faults inside a list name
  // the field when its items are plain strings, as with variables ["a",1], but the item type when
  // the items have one, as with "Nope" in retry_on giving Types.retryable_condition.
  for (const Bad& c : kAgentBad) check(c);
}

// --- Provider configuration -----------------------------------------------------------

const Good kProviderGood[] = {
    {VEY_RW(llm_provider_config),
     R"(["Openai",{"api_key":"k","base_url":null,"organization":null,"embedding_model":null,"prompt_cache_key":null}])"},
    {VEY_RW(llm_provider_config),
     R"(["Openai",{"api_key":"","base_url":"u","organization":"o","embedding_model":"e","prompt_cache_key":"p"}])"},
    {VEY_RW(llm_provider_config), R"(["Anthropic",{"api_key":"k","base_url":null}])"},
    {VEY_RW(llm_provider_config), R"(["Ollama",{"base_url":"http://localhost:11434"}])"},
    {VEY_RW(llm_provider_config),
     R"(["Custom",{"base_url":"u","headers":[["X-A","b"],["X-A","c"]],"request_format":["Openai_compatible"]}])"},
    {VEY_RW(llm_provider_config),
     R"(["Custom",{"base_url":"u","headers":[],"request_format":["Anthropic_compatible"]}])"},
    {VEY_RW(provider_config),
     R"({"id":"p","provider":["Ollama",{"base_url":"h"}],"is_default":null,"extras":[["k",{"a":[1]}]]})"},
    {VEY_RW(provider_config),
     R"({"id":"p","provider":["Anthropic",{"api_key":"k","base_url":null}],"is_default":false,"extras":[]})"},
    {VEY_RW(fallback_policy), R"(["No_fallback"])"},
    {VEY_RW(fallback_policy), R"(["Ordered",[]])"},
    {VEY_RW(fallback_policy), R"(["Ordered",["a","b"]])"},
    {VEY_RW(fallback_policy), R"(["Tagged",{"primary":"a","backup":"b"}])"},
};

// Field sets belong to the case, not the type: api_key is required for Anthropic but unknown to
// Ollama, where it gives Types.llm_provider_config. Nullability differs too: base_url may be null
// for Anthropic and must be a string for Ollama. Openai with api_key alone lacks four fields and
// reports prompt_cache_key, the last; Anthropic with both values 1 reports base_url. The
// request_format is read within its parent, so its faults name that field, whereas a bad provider
// inside provider_config is refused as Types.llm_provider_config.
const Bad kProviderBad[] = {
    {VEY_RW(llm_provider_config), R"(["Openai",{"api_key":"k"}])", "Types.llm_provider_config.prompt_cache_key"},
    {VEY_RW(llm_provider_config), R"(["Ollama",{"base_url":null}])", "Types.llm_provider_config.base_url"},
    {VEY_RW(llm_provider_config), R"(["Ollama",{"base_url":"h","api_key":"k"}])", "Types.llm_provider_config"},
    {VEY_RW(llm_provider_config), R"(["ollama",{"base_url":"h"}])", "Types.llm_provider_config"},
    {VEY_RW(llm_provider_config), R"(["Ollama"])", "Types.llm_provider_config"},
    {VEY_RW(llm_provider_config), R"(["Ollama",{"base_url":"h"},1])", "Types.llm_provider_config"},
    {VEY_RW(llm_provider_config), R"(["Anthropic",{"api_key":1,"base_url":1}])", "Types.llm_provider_config.base_url"},
    {VEY_RW(llm_provider_config),
     R"(["Custom",{"base_url":"u","headers":[],"request_format":"Openai_compatible"}])",
     "Types.llm_provider_config.request_format"},
    {VEY_RW(llm_provider_config),
     R"(["Custom",{"base_url":"u","headers":[],"request_format":["Openai_compatible",1]}])",
     "Types.llm_provider_config.request_format"},
    {VEY_RW(llm_provider_config),
     R"(["Custom",{"base_url":"u","headers":[["X-A","b","c"]],"request_format":["Openai_compatible"]}])",
     "Types.llm_provider_config.headers"},
    {VEY_RW(llm_provider_config),
     R"(["Custom",{"base_url":"u","headers":[["X-A",1]],"request_format":["Openai_compatible"]}])",
     "Types.llm_provider_config.headers"},
    {VEY_RW(provider_config),
     R"({"id":"p","provider":["Ollama",{"base_url":"h"}],"is_default":"yes","extras":[]})",
     "Types.provider_config.is_default"},
    {VEY_RW(provider_config), R"({"id":"p","provider":["Nope"],"is_default":null,"extras":[]})",
     "Types.llm_provider_config"},
    {VEY_RW(provider_config), R"({"id":"p","is_default":null,"extras":[]})", "Types.provider_config.provider"},
    {VEY_RW(provider_config),
     R"({"id":"p","provider":["Ollama",{"base_url":"h"}],"is_default":null,"extras":[[1,2]]})",
     "Types.provider_config.extras"},
    {VEY_RW(fallback_policy), R"(["Ordered",["a",1]])", "Types.fallback_policy"},
    {VEY_RW(fallback_policy), R"(["No_fallback",null])", "Types.fallback_policy"},
    {VEY_RW(fallback_policy), R"(["Tagged",{"primary":"a"}])", "Types.fallback_policy.backup"},
    {VEY_RW(fallback_policy), R"(["Tagged",{"primary":"a","backup":"b","x":"c"}])", "Types.fallback_policy"},
    {VEY_RW(fallback_policy), R"(["Ordered",{}])", "Types.fallback_policy"},
};

// The provider texts are tested bare and inside provider_config, which adds id, is_default and
// extras around them. A provider that is absent names the outer field, while one that is present
// but unknown names the inner type.
TEST(Types_forms, Providers) {
  // Headers are a list of pairs in which X-A may appear twice with different values; both must
  // survive in order, which an object or map could not promise. Ordered with [] has one argument
  // that happens to be an empty list, and it stays distinct from No_fallback, which takes none. An
  // is_default of null is also kept apart from false, so it must not be folded into a plain
  // boolean.
  for (const Good& c : kProviderGood) check(c);
  // A list passed as a positional argument has no field name to report, so ["Ordered",["a",1]]
  // gives only Types.fallback_policy, while Tagged without its backup can name it.
  for (const Bad& c : kProviderBad) check(c);
}

// --- Runtime configuration records ------------------------------------------------------

#define DELIVERY \
  R"({"max_delivery_attempts":5,"initial_retry_delay":1.0,"retry_backoff":["Exponential",{"base":1.0,"max_delay":30.0}],"delivery_timeout":30.0})"

// DELIVERY is a complete event_delivery_config, used on its own and spliced in as the delivery
// field of event_bus_config. Its floating values already carry .0, so both uses return unchanged;
// writing 30 instead of 30.0 there would force a separate expected text on every good row that
// uses it. The shutdown_config pair shows the difference: 30 and 5 become 30.0 and 5.0, but
// flush_batch_size stays 100.
const Good kConfigGood[] = {
    {VEY_RW(event_delivery_config), DELIVERY},
    {VEY_RW(event_bus_config),
     R"({"buffer_capacity":10000,"delivery":)" DELIVERY
     R"(,"dlq_enabled":true,"dlq_max_size":10,"critical_event_types":["Shutdown_initiated","Shutdown_completed"]})"},
    {VEY_RW(shutdown_config), R"({"drain_timeout":30.0,"cancel_grace_period":5.0,"flush_batch_size":100})"},
    {VEY_RW(shutdown_config), R"({"drain_timeout":30,"cancel_grace_period":5,"flush_batch_size":100})",
     R"({"drain_timeout":30.0,"cancel_grace_period":5.0,"flush_batch_size":100})"},
    {VEY_RW(eval_limits), R"({"max_depth":100,"max_node_visits":10000})"},
    {VEY_RW(bash_confirm_policy), R"(["Always"])"},
    {VEY_RW(bash_confirm_policy), R"(["Pattern"])"},
    {VEY_RW(bash_confirm_policy), R"(["Never"])"},
    {VEY_RW(bash_confirm_config), R"({"default_policy":["Always"],"patterns":[]})"},
    {VEY_RW(bash_confirm_config),
     R"({"default_policy":["Never"],"patterns":[["rm ",["Always"]],["ls",["Pattern"]]]})"},
};

// The last two rows fix the order inside a pattern pair. [1,["Never"]] has only a bad string and
// gives Types.bash_confirm_config.patterns; [1,"Never"] has both halves bad and gives
// Types.bash_confirm_policy, so the policy's refusal must win over the string's. Linear with {}
// likewise reports max_delay, the later of its two fields. Reading members in another order would
// still refuse these texts but with a different message, and the rows would fail.
const Bad kConfigBad[] = {
    {VEY_RW(event_delivery_config),
     R"({"max_delivery_attempts":5,"initial_retry_delay":1.0,"delivery_timeout":30.0})",
     "Types.event_delivery_config.retry_backoff"},
    {VEY_RW(event_delivery_config),
     R"({"max_delivery_attempts":5,"initial_retry_delay":1.0,"retry_backoff":["Linear",{}],"delivery_timeout":30.0})",
     "Types.backoff_strategy.max_delay"},
    {VEY_RW(event_bus_config),
     R"({"buffer_capacity":1.5,"delivery":)" DELIVERY
     R"(,"dlq_enabled":true,"dlq_max_size":10,"critical_event_types":[]})",
     "Types.event_bus_config.buffer_capacity"},
    {VEY_RW(event_bus_config),
     R"({"buffer_capacity":1,"dlq_enabled":true,"dlq_max_size":10,"critical_event_types":[]})",
     "Types.event_bus_config.delivery"},
    {VEY_RW(event_bus_config),
     R"({"buffer_capacity":1,"delivery":)" DELIVERY
     R"(,"dlq_enabled":true,"dlq_max_size":10,"critical_event_types":[1]})",
     "Types.event_bus_config.critical_event_types"},
    {VEY_RW(shutdown_config), R"({"drain_timeout":30,"cancel_grace_period":5,"flush_batch_size":100.0})",
     "Types.shutdown_config.flush_batch_size"},
    {VEY_RW(eval_limits), R"({"max_depth":100})", "Types.eval_limits.max_node_visits"},
    {VEY_RW(bash_confirm_policy), R"(["pattern"])", "Types.bash_confirm_policy"},
    {VEY_RW(bash_confirm_policy), R"("Pattern")", "Types.bash_confirm_policy"},
    {VEY_RW(bash_confirm_policy), R"(["Pattern",1])", "Types.bash_confirm_policy"},
    {VEY_RW(bash_confirm_config), R"({"patterns":[]})", "Types.bash_confirm_config.default_policy"},
    {VEY_RW(bash_confirm_config), R"({"default_policy":"Never","patterns":[]})", "Types.bash_confirm_policy"},
    {VEY_RW(bash_confirm_config), R"({"default_policy":["Never"],"patterns":[["x"]]})",
     "Types.bash_confirm_config.patterns"},
    {VEY_RW(bash_confirm_config), R"({"default_policy":["Never"],"patterns":[[1,["Never"]]]})",
     "Types.bash_confirm_config.patterns"},
    {VEY_RW(bash_confirm_config), R"({"default_policy":["Never"],"patterns":[[1,"Never"]]})",
     "Types.bash_confirm_policy"},
};

// A pair in patterns is a string and a policy, and the policy uses the same bracketed form as
// default_policy. Missing default_policy is reported by the record, but a bare "Never" is refused
// by the policy type itself.
TEST(Types_forms, ConfigurationRecords) {
  // Pattern strings are kept exactly, including the trailing space in "rm ", so trimming them on
  // reading would break the byte comparison.
  for (const Good& c : kConfigGood) check(c);
  for (const Bad& c : kConfigBad) check(c);
}

}  // namespace
}  // namespace vey::Types
