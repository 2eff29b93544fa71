// Task records, the status transition table and task completions.
#include <gtest/gtest.h>

#include <string>

#include "cases.hpp"
#include "record_text.hpp"
#include "core/types/task.hpp"

namespace vey::Types {
namespace {

using testing::Bad;
using testing::Good;
using testing::parse;

using S = task_status;

// Every ordered pair of statuses with its outcome ("" for allowed).
struct Transition {
  S from;
  S to;
  // The text is compared whole, so a change of wording in validate_transition has to be repeated
  // here.
  std::string error;
};

// The allowed rows must stand in the same order as valid_transitions, because the test compares
// the two position by position; refused rows may stand anywhere between them. There are three
// kinds of refusal. Completed to Completed gets the self-transition text and not the terminal one,
// so the test for equal statuses comes first.
const Transition kTransitions[] = {
    {S::Pending, S::Scheduled, ""},
    {S::Pending, S::Cancelled, ""},
    {S::Pending, S::Running, "Invalid transition: Pending -> Running"},
    {S::Pending, S::Completed, "Invalid transition: Pending -> Completed"},
    {S::Pending, S::Pending, "Self-transition not allowed: Pending"},
    {S::Scheduled, S::Running, ""},
    {S::Scheduled, S::Cancelled, ""},
    {S::Scheduled, S::Pending, "Invalid transition: Scheduled -> Pending"},
    {S::Scheduled, S::Suspended, "Invalid transition: Scheduled -> Suspended"},
    {S::Running, S::Waiting_input, ""},
    {S::Running, S::Suspended, ""},
    {S::Running, S::Completed, ""},
    {S::Running, S::Failed, ""},
    {S::Running, S::Cancelled, ""},
    {S::Running, S::Scheduled, "Invalid transition: Running -> Scheduled"},
    {S::Running, S::Running, "Self-transition not allowed: Running"},
    {S::Waiting_input, S::Running, ""},
    {S::Waiting_input, S::Completed, ""},
    {S::Waiting_input, S::Failed, ""},
    {S::Waiting_input, S::Cancelled, ""},
    {S::Waiting_input, S::Suspended, "Invalid transition: Waiting_input -> Suspended"},
    {S::Waiting_input, S::Scheduled, "Invalid transition: Waiting_input -> Scheduled"},
    {S::Suspended, S::Scheduled, ""},
    {S::Suspended, S::Running, ""},
    {S::Suspended, S::Completed, ""},
    {S::Suspended, S::Failed, ""},
    {S::Suspended, S::Cancelled, ""},
    {S::Suspended, S::Waiting_input, "Invalid transition: Suspended -> Waiting_input"},
    {S::Completed, S::Completed, "Self-transition not allowed: Completed"},
    {S::Completed, S::Running, "Terminal state cannot transition: Completed"},
    {S::Failed, S::Running, "Terminal state cannot transition: Failed"},
    {S::Cancelled, S::Pending, "Terminal state cannot transition: Cancelled"},
};

// The table is used twice: first each row is put to validate_transition, then the allowed rows are
// laid beside valid_transitions. A pair allowed by the function but missing from the list, or the
// other way round, fails in one of the two passes if it has a row here.
TEST(Types_task, Transitions) {
  std::size_t allowed = 0;
  for (const Transition& t : kTransitions) {
    auto r = validate_transition(t.from, t.to);
    // The trace names the pair in a failure message, since the loop alone would not tell which row
    // failed.
    SCOPED_TRACE(status_to_string(t.from) + " -> " + status_to_string(t.to));
    if (t.error.empty()) {
      // The streamed r.error() is evaluated only when the expectation fails. That matters, because
      // error() may not be called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error();
      ++allowed;
    } else {
      // An assertion and not an expectation: it leaves the test before error() is read from a
      // result that has none.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), t.error);
    }
  }
  // The allowed pairs above are the whole table, in its order.
  ASSERT_EQ(valid_transitions.size(), allowed);
  // This index moves only for allowed rows. Pending -> Running is passed over, for example, so
  // Scheduled -> Running is compared with entry 2. The size assertion above keeps the index inside
  // valid_transitions and also catches extra entries at its end.
  std::size_t i = 0;
  for (const Transition& t : kTransitions) {
    if (!t.error.empty()) continue;
    EXPECT_EQ(valid_transitions[i].first, t.from);
    EXPECT_EQ(valid_transitions[i].second, t.to);
    ++i;
  }
}

TEST(Types_task, StatusNames) {
  // The position of a name is the numeric value of its status, so the names must follow the order
  // of the enumeration.
  const char* names[] = {"Pending",   "Scheduled", "Running", "Waiting_input",
                         "Suspended", "Completed", "Failed",  "Cancelled"};
  // The bound is written out and must match the length of names; a new status needs its name in
  // the array and a higher bound here.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(status_to_string(static_cast<S>(i)), names[i]);
    // In JSON a status is an array of one name, ["Pending"], while status_to_string gives the bare
    // word. The reader refuses the bare string "Pending", as the first row of kBadTasks shows.
    EXPECT_EQ(task_status_to_json(static_cast<S>(i)).dump(), std::string("[\"") + names[i] + "\"]");
  }
}

// A complete task state with one member replaced (or left out: "").
std::string state_with(const std::string& key, const std::string& value) {
  // The value is raw JSON text, so a string needs its own quotes, as in state_with("parent_id",
  // R"("anything")"). A replaced member keeps its place, and the places follow the order of
  // writing, so most good rows need no second text. The call with two empty strings matches no key
  // and gives the complete object; a misspelt key does the same without any sign.
  return testing::object_with({{"id", R"("t1")"},
                               {"input", R"(["Agent_input",{"agent_id":"a","message":"m"}])"},
                               {"status", R"(["Pending"])"},
                               {"parent_id", "null"},
                               {"workflow_run_id", "null"},
                               {"priority", "5"},
                               {"schedule", "null"},
                               {"timeout", "300.0"},
                               {"retry_policy", "null"},
                               {"retry_count", "0"},
                               {"dependencies", "[]"},
                               {"depend_mode", R"(["All_success"])"},
                               {"created_at", "1.5"},
                               {"updated_at", "2.5"},
                               {"output", "null"},
                               {"error", "null"}},
                              key, value);
}

// Integers given for float fields come back with a fraction, such as timeout 60 as 60.0 and
// ["Delay",5] as ["Delay",5.0]. Repeated variable names stay as separate pairs, and a parent_id
// may be any string, since its form is not checked here.
const Good kGoodTasks[] = {
    {VEY_RW(task_type), R"(["Human_approval"])"},
    {VEY_RW(task_input), R"(["Tool_input",{"tool_name":"x","arguments":null}])"},
    {VEY_RW(task_input), R"(["Approval_input",{"prompt":"p","timeout":60,"allowed_roles":[]}])",
     R"(["Approval_input",{"prompt":"p","timeout":60.0,"allowed_roles":[]}])"},
    {VEY_RW(task_input), R"(["Workflow_input",{"workflow_id":"w","variables":[["k",1],["k",2]]}])"},
    {VEY_RW(task_state), state_with("", "")},
    {VEY_RW(task_state), state_with("schedule", R"(["Delay",5])"), state_with("schedule", R"(["Delay",5.0])")},
    {VEY_RW(task_state), state_with("schedule", R"(["At",1.5])")},
    {VEY_RW(task_state), state_with("parent_id", R"("anything")")},
    {VEY_RW(task_state), state_with("workflow_run_id", R"("r1")")},
    {VEY_RW(task_state), state_with("dependencies", R"(["a","b"])")},
    {VEY_RW(task_state), state_with("output", R"({"x":[1,2]})")},
    {VEY_RW(task_state), state_with("error", R"(["Internal","boom"])")},
    {VEY_RW(task_state), state_with("depend_mode", R"(["Any_success"])")},
    {VEY_RW(task_state),
     state_with("retry_policy",
                R"({"max_attempts":3,"initial_delay":1.0,"backoff":["Fixed",2.0],"retry_on":[["Timeout"]],"jitter":null})")},
};

// The refusal tells which type did the reading. A record inside a variant is named under the
// variant, as in Types.task_input.message. An id reports Types.Task_id.t both as the task's own id
// and as an element of dependencies. A bad status or error speaks under its own type, while
// schedule and depend_mode carry the text of the task_state field.
const Bad kBadTasks[] = {
    {VEY_RW(task_status), R"("Pending")", "Types.task_status"},
    {VEY_RW(task_status), R"(["pending"])", "Types.task_status"},
    {VEY_RW(task_type), R"(["Workflow",1])", "Types.task_type"},
    {VEY_RW(task_input), R"(["Agent_input",{"agent_id":"a"}])", "Types.task_input.message"},
    {VEY_RW(task_input), R"(["Agent_input",{"agent_id":"a","message":"m","x":1}])", "Types.task_input"},
    {VEY_RW(task_input), R"(["Agent_input",[]])", "Types.task_input"},
    {VEY_RW(task_input), R"(["Approval_input",{"prompt":"p","timeout":"1","allowed_roles":[]}])",
     "Types.task_input.timeout"},
    {VEY_RW(task_input), R"(["Workflow_input",{"workflow_id":"w","variables":{"k":1}}])",
     "Types.task_input.variables"},
    {VEY_RW(task_state), state_with("output", ""), "Types.task_state.output"},
    {VEY_RW(task_state), state_with("schedule", R"(["Later",5.0])"), "Types.task_state.schedule"},
    {VEY_RW(task_state), state_with("schedule", R"(["At",null])"), "Types.task_state.schedule"},
    {VEY_RW(task_state), state_with("schedule", R"("Delay")"), "Types.task_state.schedule"},
    {VEY_RW(task_state), state_with("priority", "5.0"), "Types.task_state.priority"},
    {VEY_RW(task_state), state_with("depend_mode", R"("All_success")"), "Types.task_state.depend_mode"},
    {VEY_RW(task_state), state_with("timeout", "null"), "Types.task_state.timeout"},
    {VEY_RW(task_state), state_with("id", "7"), "Types.Task_id.t"},
    {VEY_RW(task_state), state_with("dependencies", R"(["a",1])"), "Types.Task_id.t"},
    {VEY_RW(task_state), state_with("status", R"(["Done"])"), "Types.task_status"},
    {VEY_RW(task_state), state_with("input", R"(["Agent_input",{}])"), "Types.task_input.message"},
    {VEY_RW(task_state), state_with("error", R"(["Internal"])"), "Types.error_category"},
    {VEY_RW(task_state), R"({"id":"t1","extra":1})", "Types.task_state"},
    {VEY_RW(task_state), R"([])", "Types.task_state"},
};

TEST(Types_task, Forms) {
  for (const Good& c : kGoodTasks) check(c);
  for (const Bad& c : kBadTasks) check(c);
}

// --- task_completion ---------------------------------------------------------------

struct Completion_case {
  std::string text;
  std::string outcome;  // the written form read back, or the refusal
};

// These forms follow rules of their own. Unknown members are ignored, and the first of repeated
// keys counts: task_id "a" then "b" gives "a". Checking goes task_id, result, elapsed and stops at
// the first fault, so {"elapsed":"x"} reports the missing task_id. The result must be an object
// with exactly one member, Ok or Error. An integer beyond the integer range is refused for
// elapsed, though the float fields of other records take it.
const Completion_case kCompletions[] = {
    {R"({"task_id":"t","result":{"Ok":null},"elapsed":2,"extra":true})",
     R"({"task_id":"t","result":{"Ok":null},"elapsed":2.0})"},
    {R"({"elapsed":1.5,"result":{"Error":["Timeout"]},"task_id":"t1"})",
     R"({"task_id":"t1","result":{"Error":["Timeout"]},"elapsed":1.5})"},
    {R"({"task_id":"a","task_id":"b","result":{"Ok":1},"result":5,"elapsed":1,"elapsed":"x"})",
     R"({"task_id":"a","result":{"Ok":1},"elapsed":1.0})"},
    {R"({"task_id":"t","result":{"Ok":{"deep":[1]}},"elapsed":0.5})",
     R"({"task_id":"t","result":{"Ok":{"deep":[1]}},"elapsed":0.5})"},
    {R"([])", "task_completion: expected object"},
    {R"(null)", "task_completion: expected object"},
    {R"({"elapsed":"x"})", "task_completion: missing task_id"},
    {R"({"task_id":7,"result":{},"elapsed":1})", "task_completion: invalid task_id"},
    {R"({"task_id":null})", "task_completion: invalid task_id"},
    {R"({"task_id":"t","result":{"Ok":1,"Error":["Timeout"]},"elapsed":1.5})", "task_completion: invalid result"},
    {R"({"task_id":"t","result":{},"elapsed":1.5})", "task_completion: invalid result"},
    {R"({"task_id":"t","result":["Ok",1],"elapsed":1.5})", "task_completion: invalid result"},
    {R"({"task_id":"t","result":{"ok":1},"elapsed":1.5})", "task_completion: invalid result"},
    {R"({"task_id":"t","elapsed":"x"})", "task_completion: invalid result"},
    {R"({"task_id":"t","result":{"Error":"Timeout"},"elapsed":1.5})", "task_completion: invalid error category"},
    {R"({"task_id":"t","result":{"Ok":1}})", "task_completion: invalid elapsed"},
    {R"({"task_id":"t","result":{"Ok":1},"elapsed":null})", "task_completion: invalid elapsed"},
    {R"({"task_id":"t","result":{"Ok":1},"elapsed":"1"})", "task_completion: invalid elapsed"},
    {R"({"task_id":"t","result":{"Ok":1},"elapsed":4611686018427387904})", "task_completion: invalid elapsed"},
};

TEST(Types_task, CompletionForm) {
  for (const Completion_case& c : kCompletions) {
    auto read = task_completion_of_json(parse(c.text));
    // Both outcomes end in one string, so a text that is wrongly accepted or wrongly refused shows
    // up as a plain mismatch. A written form begins with a brace and a refusal with
    // task_completion, so the two cannot be confused.
    std::string outcome = read ? task_completion_to_json(*read).dump() : read.error();
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
  // The result member is an expected value: a JSON value on success, or an error category wrapped
  // in std::unexpected, as here. The writer turns the failure into {"Error":...}, and reading that
  // back must give the failure again and not a success that holds JSON.
  task_completion done{*Task_id::of_json(Json("t1")), std::unexpected(error_category::Timeout{}), 2.0};
  EXPECT_EQ(task_completion_to_json(done).dump(), R"({"task_id":"t1","result":{"Error":["Timeout"]},"elapsed":2.0})");
  auto back = task_completion_of_json(task_completion_to_json(done));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, done);
}

}  // namespace
}  // namespace vey::Types
