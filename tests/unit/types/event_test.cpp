// Runtime events, their small field variants, envelopes and dead letters.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <variant>

#include "cases.hpp"
#include "core/types/event.hpp"

namespace vey::Types {
namespace {

using testing::Bad;
using testing::Good;
using testing::parse;

// Every kind in its written form, fields in declaration order.
const char* const kEveryKind[] = {
    R"(["Task_created",{"task_id":"t1","task_type":"s","priority":3}])",
    R"(["Task_started",{"task_id":"t1"}])",
    R"(["Task_completed",{"task_id":"t1","duration_ms":1.5}])",
    R"(["Task_failed",{"task_id":"t1","error":["Internal","boom"]}])",
    R"(["Task_cancelled",{"task_id":"t1","reason":"s"}])",
    R"(["Task_suspended",{"task_id":"t1"}])",
    R"(["Task_resumed",{"task_id":"t1"}])",
    R"(["Llm_request_sent",{"task_id":"t1","model":"s"}])",
    R"(["Llm_response_received",{"task_id":"t1","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}}])",
    R"(["Tool_invoked",{"task_id":"t1","tool_name":"s"}])",
    R"(["Tool_completed",{"task_id":"t1","tool_name":"s","duration_ms":1.5,"result_preview":"p"}])",
    R"(["Tool_failed",{"task_id":"t1","tool_name":"s","error":["Internal","boom"]}])",
    R"(["Tool_progress",{"task_id":"t1","tool_name":"s","message":"s"}])",
    R"(["Bash_invoked",{"task_id":"t1","tool_name":"s","argv":["a","b"],"cwd":"s","timeout":1.5,"risk":"s","started_at":1.5}])",
    R"(["Bash_completed",{"task_id":"t1","tool_name":"s","argv":["a","b"],"exit_code":3,"duration":1.5,"stdout_truncated":true,"stderr_truncated":true}])",
    R"(["Workflow_started",{"workflow_run_id":"r1"}])",
    R"(["Workflow_step_completed",{"step_id":"s"}])",
    R"(["Workflow_completed",{"workflow_run_id":"r1"}])",
    R"(["Workflow_failed",{"workflow_run_id":"r1","error":["Internal","boom"]}])",
    R"(["Approval_requested",{"prompt":"s","allowed_roles":["a","b"]}])",
    R"(["Approval_granted",{"approver":"s"}])",
    R"(["Approval_rejected",{"reason":"s","approver":"s"}])",
    R"(["Approval_modified",{"new_input":{"k":[1,null]},"approver":"s"}])",
    R"(["Approval_escalated",{"target":"s","approver":"s"}])",
    R"(["Approval_handler_missing",{"agent_id":"s","tool_name":"s"}])",
    R"(["Shutdown_completed",{"exit_code":3}])",
    R"(["Mcp_server_started",{"server_id":"s","server_name":"s"}])",
    R"(["Mcp_server_failed",{"server_id":"s","error":["Internal","boom"]}])",
    R"(["Mcp_server_stopped",{"server_id":"s"}])",
    R"(["Mcp_tool_invoked",{"server_id":"s","tool_name":"s"}])",
    R"(["Mcp_tool_completed",{"server_id":"s","tool_name":"s","duration_ms":1.5}])",
    R"(["Mcp_resource_read",{"server_id":"s","uri":"s"}])",
    R"(["Mcp_prompt_rendered",{"server_id":"s","prompt_name":"s"}])",
    R"(["Agent_handoff",{"from_agent":"s","to_agent":"s","task_id":"t1"}])",
    R"(["Structured_output_completed",{"attempts":3,"schema_valid":true,"task_id":"t1"}])",
    R"(["Embedding_request_sent",{"model":"s","input_count":3}])",
    R"(["Embedding_response_received",{"model":"s","output_count":3,"duration_ms":1.5}])",
    R"(["Retrieval_completed",{"query_count":3,"retrieved_count":3,"top_k":3}])",
    R"(["Provider_fallback_attempted",{"from_provider":"s","to_provider":"s"}])",
    R"(["Llm_response_truncated",{"task_id":"t1","model":"s","finish_reason":["Max_tokens"]}])",
    R"(["Generate_continuation",{"task_id":"t1","chunk_index":3,"chars_added":3}])",
    R"(["Context_compressed",{"trigger":1.5,"tokens_before":3,"tokens_after":3,"messages_before":3,"messages_after":3,"strategy_used":["Sliding_window",{"max_messages":100,"max_tokens":2000}],"elapsed_ms":3}])",
    R"(["Context_compression_skipped",{"reason":["Below_threshold",0.25]}])",
    R"(["Cache_write",{"tokens_written":3,"ttl":["One_hour"]}])",
    R"(["Cache_read",{"tokens_read":3,"total_prompt_tokens":3}])",
    R"(["Cache_strategy_skipped",{"reason":["Volatile_builtins",["clock"]]}])",
    R"(["Cache_breakpoint_dropped",{"location":["Message",1,2],"reason":["Over_budget"]}])",
    R"(["Cache_invalidated_by_skill",{"skill_id":"s","before_tool_count":3,"after_tool_count":3,"estimated_wasted_tokens":3}])",
    R"(["Deprecated_api_called",{"fn_name":"s","since":"s","removed_in":"s","migration":"s"}])",
    R"(["Skill_activated",{"skill_id":"s"}])",
    R"(["Skill_deactivated",{"skill_id":"s"}])",
    R"(["Approval_timeout"])",
    R"(["Shutdown_initiated"])",
};

// Each row goes from text to event and back, then is read again with its members reversed. The set
// of variant indexes built on the way shows at the end whether the table covers the variant, so a
// new kind of event needs a row in kEveryKind.
TEST(Types_event, EveryKindReadsAndWritesBack) {
  std::set<std::size_t> kinds;
  for (const char* text : kEveryKind) {
    auto e = event_of_json(parse(text));
    ASSERT_TRUE(e) << text << ": " << e.error();
    // Compared byte for byte, so a row has to be in canonical form: members in declaration order,
    // no blanks, and floating-point values with a fraction. A row with "duration_ms":3 would fail
    // here, since it is written as 3.0; such inputs belong in kGoodEvents.
    EXPECT_EQ(event_to_json(*e).dump(), text);
    kinds.insert(e->index());
    // Any order of the members reads the same event.
    Json reversed = parse(text);
    // Kinds without fields, such as ["Approval_timeout"], are arrays of one element and have no
    // members to reorder. The check on the size also guards the access to element 1 below.
    if (reversed.size() == 2) {
      // A copy of the member list, which keeps the order of the text and can therefore be reversed
      // in place. For Task_created the order becomes priority, task_type, task_id. An object with
      // one member stays the same, so those rows just read the same text twice.
      Json::Object members = reversed.as_array()[1].as_object();
      std::reverse(members.begin(), members.end());
      // The name has to stay in front: only the order inside the object is free, not that of the
      // outer array, whose first element selects the kind.
      auto again = event_of_json(Json(Json::Array{reversed.as_array()[0], Json(std::move(members))}));
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(*again, *e);
    }
  }
  // The set holds each index once, so a duplicated row cannot make up for a missing one. The size
  // of the variant is known at compile time and grows with each new alternative, which makes this
  // line fail until the table has a row for it.
  EXPECT_EQ(kinds.size(), std::variant_size_v<event::base>);
}

// The table above starts from text, so a reader and a writer that swapped two fields in the same
// way would still agree there. Here the events are built in C++ and the text is written out by
// hand, which ties each field to its name.
TEST(Types_event, ConstructedEventsWriteTheirFields) {
  // The nested error has no payload and is written as an array of one element, the same form that
  // events without fields have.
  event e = event::Mcp_server_failed{"srv", error_category::Timeout{}};
  EXPECT_EQ(event_to_json(e).dump(), R"(["Mcp_server_failed",{"server_id":"srv","error":["Timeout"]}])");
  // The task id comes out of its own reader, and the result is dereferenced without a check, so
  // the text given here must be one that reader accepts. The remaining values follow the
  // declaration order of the fields. 0.25 has an exact binary form and is written back unchanged.
  event b = event::Bash_completed{*Task_id::of_json(Json("t")), "bash", {"ls"}, 0, 0.25, false, false};
  EXPECT_EQ(event_to_json(b).dump(),
            R"(["Bash_completed",{"task_id":"t","tool_name":"bash","argv":["ls"],"exit_code":0,"duration":0.25,"stdout_truncated":false,"stderr_truncated":false}])");
  event copy = b;
  // Equality covers the kind as well as the fields: the copy is equal to its source, while the
  // event of another kind is not.
  EXPECT_EQ(copy, b);
  EXPECT_NE(copy, e);
}

// A row without a third text must come back unchanged; a third text gives the expected form where
// reading normalizes. An integer in a floating-point field gains a fraction, 3 to 3.0, and
// 4611686018427387904, which is 2^62, turns into 4.611686018427388e+18. With a repeated member the
// last one counts, so the task_id 5 is never judged and "t" is written once. The new_input of
// Approval_modified may be null, and so may result_preview, though kBadEvents shows that the
// latter must not be left out.
const Good kGoodEvents[] = {
    {VEY_RW(event), R"(["Tool_completed",{"task_id":"t","tool_name":"x","duration_ms":3,"result_preview":null}])",
     R"(["Tool_completed",{"task_id":"t","tool_name":"x","duration_ms":3.0,"result_preview":null}])"},
    {VEY_RW(event), R"(["Embedding_response_received",{"model":"m","output_count":1,"duration_ms":4611686018427387904}])",
     R"(["Embedding_response_received",{"model":"m","output_count":1,"duration_ms":4.611686018427388e+18}])"},
    {VEY_RW(event), R"(["Bash_invoked",{"task_id":"t","tool_name":"bash","argv":[],"cwd":"/","timeout":30.0,"risk":"Low","started_at":1.0}])"},
    {VEY_RW(event), R"(["Approval_modified",{"new_input":null,"approver":"a"}])"},
    {VEY_RW(event), R"(["Task_started",{"task_id":5,"task_id":"t"}])", R"(["Task_started",{"task_id":"t"}])"},
    {VEY_RW(drop_reason), R"(["Unsupported_by_provider"])"},
    {VEY_RW(drop_reason), R"(["Lower_priority_than_dropped"])"},
    {VEY_RW(breakpoint_location), R"(["System"])"},
    {VEY_RW(breakpoint_location), R"(["Tool",3])"},
    {VEY_RW(breakpoint_location), R"(["Message",1,2])"},
    {VEY_RW(cache_skip_reason), R"(["Unsupported_provider"])"},
    {VEY_RW(cache_skip_reason), R"(["Volatile_system"])"},
    {VEY_RW(cache_skip_reason), R"(["No_strategy"])"},
    {VEY_RW(cache_skip_reason), R"(["Volatile_builtins",[]])"},
    {VEY_RW(event_metadata), R"({"trace_id":null,"span_id":null,"timestamp":12,"source":"event_bus","session_id":""})",
     R"({"trace_id":null,"span_id":null,"timestamp":12.0,"source":"event_bus","session_id":""})"},
    {VEY_RW(event_metadata), R"({"trace_id":"tr","span_id":"sp","timestamp":1.5,"source":"s","session_id":"x"})"},
    {VEY_RW(event_envelope),
     R"({"id":"e1","metadata":{"trace_id":null,"span_id":null,"timestamp":1.5,"source":"event_bus","session_id":""},"payload":["Shutdown_initiated"],"idempotency_key":"k1","delivery_attempt":0})"},
    {VEY_RW(dead_letter_entry),
     R"({"envelope":{"id":"e1","metadata":{"trace_id":null,"span_id":null,"timestamp":1.5,"source":"event_bus","session_id":""},"payload":["Skill_activated",{"skill_id":"s"}],"idempotency_key":"k1","delivery_attempt":0},"error":"buffer full: backpressure","failure_reason":["Internal","buffer full: backpressure"],"failed_at":2.0,"attempt_count":0})"},
};

// Metadata that reads without error, so that in the envelope row using it the payload ["Nope"] is
// the one fault and the error must come from the event. It is spliced in while kBadEvents is
// initialized and therefore has to be defined above that table.
const std::string kMeta =
    R"({"trace_id":null,"span_id":null,"timestamp":1.5,"source":"event_bus","session_id":""})";

// The rows fix which error wins. A wrong shape, an unknown name or an unknown member gives the
// bare type name, even if a field is bad too, as with task_id 5 next to extra. Otherwise the last
// bad field in declaration order is named: with tool_name 1 and exit_code "0" it is exit_code.
// Nested types pass up their own text by the same order, so a dead letter with an empty envelope
// reports failure_reason while that is bad, and the envelope's delivery_attempt once it is good.
const Bad kBadEvents[] = {
    // Shape and name.
    {VEY_RW(event), R"(["Approval_timeout",{}])", "Types.event"},
    {VEY_RW(event), R"("Approval_timeout")", "Types.event"},
    {VEY_RW(event), R"(["approval_timeout"])", "Types.event"},
    {VEY_RW(event), R"(["Task_started"])", "Types.event"},
    {VEY_RW(event), R"(["Task_started",null])", "Types.event"},
    {VEY_RW(event), R"(["Task_started",[]])", "Types.event"},
    {VEY_RW(event), R"(["Task_started",{"task_id":"t"},{}])", "Types.event"},
    {VEY_RW(event), R"(["task_started",{"task_id":"t"}])", "Types.event"},
    {VEY_RW(event), R"(["Nope",{}])", "Types.event"},
    {VEY_RW(event), R"([])", "Types.event"},
    {VEY_RW(event), R"({})", "Types.event"},
    // Fields: the last bad or missing one in declaration order.
    {VEY_RW(event), R"(["Bash_completed",{}])", "Types.event.stderr_truncated"},
    {VEY_RW(event),
     R"(["Bash_completed",{"task_id":"t","tool_name":1,"argv":[],"exit_code":"0","duration":1,"stdout_truncated":true,"stderr_truncated":true}])",
     "Types.event.exit_code"},
    {VEY_RW(event), R"(["Task_started",{"task_id":5,"extra":1}])", "Types.event"},
    {VEY_RW(event), R"(["Task_created",{"task_id":"t","task_type":"x","priority":3.0}])", "Types.event.priority"},
    {VEY_RW(event),
     R"(["Bash_completed",{"task_id":"t","tool_name":"b","argv":[],"exit_code":0,"duration":1,"stdout_truncated":0,"stderr_truncated":true}])",
     "Types.event.stdout_truncated"},
    {VEY_RW(event), R"(["Tool_completed",{"task_id":"t","tool_name":"x","duration_ms":3,"result_preview":1}])",
     "Types.event.result_preview"},
    {VEY_RW(event), R"(["Tool_completed",{"task_id":"t","tool_name":"x","duration_ms":3}])",
     "Types.event.result_preview"},
    {VEY_RW(event), R"(["Approval_requested",{"prompt":"p","allowed_roles":["a",1]}])", "Types.event.allowed_roles"},
    {VEY_RW(event), R"(["Approval_requested",{"prompt":"p","allowed_roles":"a"}])", "Types.event.allowed_roles"},
    {VEY_RW(event), R"(["Task_started",{"task_id":"t","task_id":5}])", "Types.Task_id.t"},
    // A field of another type passes up that type's text.
    {VEY_RW(event), R"(["Task_started",{"task_id":null}])", "Types.Task_id.t"},
    {VEY_RW(event), R"(["Workflow_started",{"workflow_run_id":1}])", "Types.Workflow_run_id.t"},
    {VEY_RW(event), R"(["Mcp_server_failed",{"server_id":"s","error":["Nope"]}])", "Types.error_category"},
    {VEY_RW(event), R"(["Cache_write",{"tokens_written":1,"ttl":"One_hour"}])", "Types.cache_ttl"},
    {VEY_RW(event), R"(["Cache_breakpoint_dropped",{"location":["System"],"reason":["over_budget"]}])",
     "Types.drop_reason"},
    {VEY_RW(event), R"(["Llm_response_truncated",{"task_id":"t","model":"m","finish_reason":null}])",
     "Types.finish_reason"},
    // Small variants.
    {VEY_RW(breakpoint_location), R"(["Message",1])", "Types.breakpoint_location"},
    {VEY_RW(breakpoint_location), R"(["Message",[1,2]])", "Types.breakpoint_location"},
    {VEY_RW(breakpoint_location), R"(["Message","1",2])", "Types.breakpoint_location"},
    {VEY_RW(breakpoint_location), R"(["Message",1,2,3])", "Types.breakpoint_location"},
    {VEY_RW(breakpoint_location), R"(["Tool",3.0])", "Types.breakpoint_location"},
    {VEY_RW(breakpoint_location), R"(["Tool"])", "Types.breakpoint_location"},
    {VEY_RW(breakpoint_location), R"(["System",1])", "Types.breakpoint_location"},
    {VEY_RW(cache_skip_reason), R"(["Volatile_builtins"])", "Types.cache_skip_reason"},
    {VEY_RW(cache_skip_reason), R"(["Volatile_builtins","a"])", "Types.cache_skip_reason"},
    {VEY_RW(cache_skip_reason), R"(["Volatile_builtins",["a",1]])", "Types.cache_skip_reason"},
    {VEY_RW(cache_skip_reason), R"(["No_strategy",null])", "Types.cache_skip_reason"},
    {VEY_RW(drop_reason), R"(["Over_budget",null])", "Types.drop_reason"},
    {VEY_RW(drop_reason), R"(["over_budget"])", "Types.drop_reason"},
    // Envelope, metadata, dead letters.
    {VEY_RW(event_envelope), R"({})", "Types.event_envelope.delivery_attempt"},
    {VEY_RW(event_envelope), R"({"id":1,"delivery_attempt":0.0})", "Types.event_envelope.delivery_attempt"},
    {VEY_RW(event_envelope),
     R"({"id":"e","metadata":)" + kMeta + R"(,"payload":["Nope"],"idempotency_key":"k","delivery_attempt":0})",
     "Types.event"},
    {VEY_RW(event_envelope),
     R"({"id":"e","metadata":{},"payload":["Shutdown_initiated"],"idempotency_key":"k","delivery_attempt":0})",
     "Types.event_metadata.session_id"},
    {VEY_RW(event_envelope), R"({"id":"e","extra":1})", "Types.event_envelope"},
    {VEY_RW(event_metadata), R"({"trace_id":null,"timestamp":1,"source":"s","session_id":""})",
     "Types.event_metadata.span_id"},
    {VEY_RW(event_metadata), R"([])", "Types.event_metadata"},
    {VEY_RW(dead_letter_entry), R"({"envelope":{},"error":"e","failure_reason":["Bad"],"failed_at":1,"attempt_count":0})",
     "Types.error_category"},
    {VEY_RW(dead_letter_entry), R"({"envelope":{},"error":"e","failed_at":1,"attempt_count":0})",
     "Types.dead_letter_entry.failure_reason"},
    {VEY_RW(dead_letter_entry), R"({"envelope":{},"error":"e","failure_reason":["Timeout"],"failed_at":1,"attempt_count":0})",
     "Types.event_envelope.delivery_attempt"},
};

// One test runs both tables, although their rows belong to different types: VEY_RW gives each row
// the reader and writer of its own type behind one function signature. The row type, Good or Bad,
// picks the overload of check.
TEST(Types_event, Forms) {
  // A fatal assertion inside check leaves check and not this loop, so one failing row does not
  // hide the results of those after it.
  for (const Good& c : kGoodEvents) check(c);
  // The error text is compared in full, so renaming a type or a field in the reader means changing
  // the expected texts here as well.
  for (const Bad& c : kBadEvents) check(c);
}

}  // namespace
}  // namespace vey::Types
