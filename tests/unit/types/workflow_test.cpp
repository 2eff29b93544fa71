// Workflow steps, failure policies, definitions, results, checkpoints, run
// statuses and runs; step trees as deep as the JSON reader admits.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cases.hpp"
#include "record_text.hpp"
#include "small_stack.hpp"
#include "core/types/workflow.hpp"

namespace vey::Types {
namespace {

using testing::Bad;
using testing::Good;
using testing::on_thread_with_stack;
using testing::parse;

// This is the smallest step used as a leaf in the tables and deep trees. It is in written form, so
// it reappears unchanged inside larger texts. It takes two levels of JSON, the array and the
// object in it, and the depth of the step chains counts on that. It must be defined above the
// tables, which are built from it before the tests run.
const std::string kTool = R"(["Tool_call",{"tool_name":"t","input":null}])";
// A complete condition in written form, for steps in which the condition itself is not what is
// tested.
const std::string kCond = R"(["Equals",["Variable","x"],["Literal",1]])";

// A complete definition with one member replaced (or left out: "").
std::string def_with(const std::string& key, const std::string& value) {
  // The members stand in the order in which a definition is written, and timeout is given as
  // 3600.0, so def_with("", "") is its own written form. As the value is raw JSON text,
  // def_with("timeout", "60") puts in an integer, which then comes back as 60.0.
  return testing::object_with({{"id", R"("w1")"},
                               {"name", R"("n1")"},
                               {"version", "1"},
                               {"steps", R"(["Sequential",[)" + kTool + "]]"},
                               {"variables", R"([["k",1]])"},
                               {"failure_policy", R"(["Fail_fast"])"},
                               {"parallel_limit", "4"},
                               {"timeout", "3600.0"}},
                              key, value);
}

// The list of roles is present here; other rows cover null and the empty list. The text is used
// alone, inside a Wf_suspended status and as the checkpoint of a run, so it must stay in written
// form.
const std::string kCheckpoint =
    R"({"workflow_id":"w1","step_path":[0,2],"variables":[["x",1]],"step_results":[],"allowed_roles":["ops"]})";
// This too is in written form and serves alone and as the argument of Wf_completed. The elapsed
// time 0.25 has an exact binary value, so it is written back with the same digits.
const std::string kResult =
    R"({"outputs":[["result",{"a":1}]],"status":["Success"],"elapsed":0.25,"metadata":[["workflow_id","w1"],["workflow_name","n1"]]})";

// The member response_schema is an exception among these records: it may be missing, and both a
// missing member and null are written by leaving it out. Any other JSON value is kept, even 5. A
// Conditional without an else branch, in contrast, is written with else_step null. Empty Parallel
// and Sequential lists are accepted, and repeated names in variables or outputs keep all their
// pairs in order.
const Good kGoodWorkflows[] = {
    // Steps.
    {VEY_RW(workflow_step), R"(["Agent_call",{"agent_id":"a1","prompt_template":"p"}])"},
    {VEY_RW(workflow_step), R"(["Agent_call",{"agent_id":"a1","prompt_template":"p","response_schema":null}])",
     R"(["Agent_call",{"agent_id":"a1","prompt_template":"p"}])"},
    {VEY_RW(workflow_step), R"(["Agent_call",{"response_schema":{"type":"object"},"agent_id":"a1","prompt_template":"p"}])",
     R"(["Agent_call",{"agent_id":"a1","prompt_template":"p","response_schema":{"type":"object"}}])"},
    {VEY_RW(workflow_step), R"(["Agent_call",{"agent_id":"a1","prompt_template":"p","response_schema":5}])"},
    {VEY_RW(workflow_step), kTool},
    {VEY_RW(workflow_step), R"(["Tool_call",{"tool_name":"t","input":{"q":"{{x}}"}}])"},
    {VEY_RW(workflow_step), R"(["Parallel",[]])"},
    {VEY_RW(workflow_step), R"(["Parallel",[)" + kTool + "," + kTool + "]]"},
    {VEY_RW(workflow_step), R"(["Sequential",[["Sequential",[]],)" + kTool + "]]"},
    {VEY_RW(workflow_step), R"(["Conditional",{"condition":)" + kCond + R"(,"then_step":)" + kTool + R"(,"else_step":null}])"},
    {VEY_RW(workflow_step),
     R"(["Conditional",{"condition":)" + kCond + R"(,"then_step":)" + kTool + R"(,"else_step":["Parallel",[]]}])"},
    {VEY_RW(workflow_step), R"(["Map_reduce",{"over":"xs","step":)" + kTool + R"(,"reduce":["Majority"]}])"},
    {VEY_RW(workflow_step), R"(["Map_reduce",{"over":"xs","step":)" + kTool + R"(,"reduce":["First_success"]}])"},
    {VEY_RW(workflow_step), R"(["Map_reduce",{"over":"xs","step":)" + kTool + R"(,"reduce":["Collect_all"]}])"},
    {VEY_RW(workflow_step), R"(["Human_approval",{"prompt_template":"ok?","timeout":60,"allowed_roles":[]}])",
     R"(["Human_approval",{"prompt_template":"ok?","timeout":60.0,"allowed_roles":[]}])"},
    {VEY_RW(workflow_step), R"(["Human_approval",{"prompt_template":"ok?","timeout":1.5,"allowed_roles":["ops","lead"]}])"},
    {VEY_RW(workflow_step), R"(["Sub_workflow",{"workflow_id":"w2","variables":[["k",1],["k",2]]}])"},
    // Policies and definitions.
    {VEY_RW(failure_policy), R"(["Fail_fast"])"},
    {VEY_RW(failure_policy), R"(["Continue_on_failure"])"},
    {VEY_RW(failure_policy), R"(["Conditional",{"on_failure":)" + kTool + "}]"},
    {VEY_RW(workflow_def), def_with("", "")},
    {VEY_RW(workflow_def), def_with("timeout", "60"), def_with("timeout", "60.0")},
    {VEY_RW(workflow_def), def_with("failure_policy", R"(["Conditional",{"on_failure":)" + kTool + "}]")},
    // Results, checkpoints, statuses, runs.
    {VEY_RW(workflow_result), kResult},
    {VEY_RW(workflow_result),
     R"({"outputs":[],"status":["Partial"],"elapsed":1.5,"metadata":[["workflow_id","w1"],["workflow_name","n1"]]})"},
    {VEY_RW(workflow_result), R"({"outputs":[],"status":["Success"],"elapsed":1,"metadata":[]})",
     R"({"outputs":[],"status":["Success"],"elapsed":1.0,"metadata":[]})"},
    {VEY_RW(workflow_result), R"({"outputs":[["result",7],["result",null]],"status":["Failed"],"elapsed":0.0,"metadata":[]})"},
    {VEY_RW(workflow_checkpoint), kCheckpoint},
    {VEY_RW(workflow_checkpoint),
     R"({"workflow_id":"","step_path":[],"variables":[],"step_results":[null],"allowed_roles":null})"},
    {VEY_RW(workflow_checkpoint),
     R"({"workflow_id":"w","step_path":[1],"variables":[],"step_results":[],"allowed_roles":[]})"},
    {VEY_RW(workflow_status), R"(["Wf_pending"])"},
    {VEY_RW(workflow_status), R"(["Wf_running"])"},
    {VEY_RW(workflow_status), R"(["Wf_suspended",)" + kCheckpoint + "]"},
    {VEY_RW(workflow_status), R"(["Wf_completed",)" + kResult + "]"},
    {VEY_RW(workflow_status), R"(["Wf_failed",["Internal","boom"]])"},
    {VEY_RW(workflow_run),
     R"({"id":"r1","workflow_id":"w1","status":["Wf_running"],"checkpoint":null,"created_at":1,"updated_at":2.5})",
     R"({"id":"r1","workflow_id":"w1","status":["Wf_running"],"checkpoint":null,"created_at":1.0,"updated_at":2.5})"},
    {VEY_RW(workflow_run),
     R"({"id":"r1","workflow_id":"w1","status":["Wf_suspended",)" + kCheckpoint + R"(],"checkpoint":)" + kCheckpoint +
         R"(,"created_at":1.0,"updated_at":2.5})"},
};

// A refusal comes from the innermost type that has its own reader and goes up unchanged. A
// sequence holding ["Tool_call",{}] therefore reports Types.workflow_step.input, the last missing
// field of the inner step, and ["Wf_suspended",{}] reports the checkpoint's allowed_roles. Fields
// whose type has no such reader, such as reduce or a result's status, carry the text of the
// record's field. The member else_step must be present even when there is no else branch.
const Bad kBadWorkflows[] = {
    // Steps: shapes and names.
    {VEY_RW(workflow_step), R"(["Agent_call",{"agent_id":"a1"}])", "Types.workflow_step.prompt_template"},
    {VEY_RW(workflow_step), R"(["Agent_call",{"prompt_template":"p"}])", "Types.workflow_step.agent_id"},
    {VEY_RW(workflow_step), R"(["Agent_call",{"agent_id":"a1","prompt_template":"p","extra":1}])", "Types.workflow_step"},
    {VEY_RW(workflow_step), R"(["agent_call",{"agent_id":"a1","prompt_template":"p"}])", "Types.workflow_step"},
    {VEY_RW(workflow_step), R"(["Agent_call"])", "Types.workflow_step"},
    {VEY_RW(workflow_step), R"({"Agent_call":{}})", "Types.workflow_step"},
    {VEY_RW(workflow_step), R"(["Tool_call",{"tool_name":"t"}])", "Types.workflow_step.input"},
    {VEY_RW(workflow_step), R"(["Conditional",{"condition":)" + kCond + R"(,"then_step":)" + kTool + "}]",
     "Types.workflow_step.else_step"},
    {VEY_RW(workflow_step), R"(["Parallel",{}])", "Types.workflow_step"},
    {VEY_RW(workflow_step), R"(["Parallel"])", "Types.workflow_step"},
    {VEY_RW(workflow_step), R"(["Parallel",[)" + kTool + R"(,["Fail_fast"]]])", "Types.workflow_step"},
    {VEY_RW(workflow_step), R"(["Sequential",[)" + kTool + R"(,["Tool_call",{}]]])", "Types.workflow_step.input"},
    {VEY_RW(workflow_step), R"(["Map_reduce",{"over":"xs","step":)" + kTool + R"(,"reduce":"Majority"}])",
     "Types.workflow_step.reduce"},
    {VEY_RW(workflow_step), R"(["Map_reduce",{"over":"xs","step":)" + kTool + R"(,"reduce":["majority"]}])",
     "Types.workflow_step.reduce"},
    {VEY_RW(workflow_step), R"(["Map_reduce",{"over":"xs","step":["Nope"],"reduce":["Majority"]}])",
     "Types.workflow_step"},
    {VEY_RW(workflow_step), R"(["Human_approval",{"prompt_template":"p","timeout":60,"allowed_roles":["ops",3]}])",
     "Types.workflow_step.allowed_roles"},
    {VEY_RW(workflow_step), R"(["Human_approval",{"prompt_template":"p","timeout":60}])",
     "Types.workflow_step.allowed_roles"},
    {VEY_RW(workflow_step), R"(["Human_approval",{"prompt_template":"p","timeout":"60","allowed_roles":[]}])",
     "Types.workflow_step.timeout"},
    {VEY_RW(workflow_step), R"(["Sub_workflow",{"workflow_id":"w","variables":{"k":1}}])",
     "Types.workflow_step.variables"},
    {VEY_RW(workflow_step), R"(["Sub_workflow",{"workflow_id":"w","variables":[[1,1]]}])",
     "Types.workflow_step.variables"},
    // A bad condition carries the expression's text, a bad nested step its own.
    {VEY_RW(workflow_step), R"(["Conditional",{"condition":["Nope"],"then_step":)" + kTool + R"(,"else_step":null}])",
     "Types.expression"},
    {VEY_RW(workflow_step), R"(["Conditional",{"condition":)" + kCond + R"(,"then_step":)" + kTool +
         R"(,"else_step":["Agent_call",{}]}])",
     "Types.workflow_step.prompt_template"},
    // Policies and definitions.
    {VEY_RW(failure_policy), R"(["Conditional",{}])", "Types.failure_policy.on_failure"},
    {VEY_RW(failure_policy), R"(["Conditional",{"on_failure":)" + kTool + R"(,"x":1}])", "Types.failure_policy"},
    {VEY_RW(failure_policy), R"("Fail_fast")", "Types.failure_policy"},
    {VEY_RW(failure_policy), R"(["Conditional",{"on_failure":["Nope"]}])", "Types.workflow_step"},
    {VEY_RW(workflow_def), def_with("version", "1.0"), "Types.workflow_def.version"},
    {VEY_RW(workflow_def), def_with("parallel_limit", "4.0"), "Types.workflow_def.parallel_limit"},
    {VEY_RW(workflow_def), def_with("steps", R"(["Loop",[]])"), "Types.workflow_step"},
    {VEY_RW(workflow_def), def_with("timeout", ""), "Types.workflow_def.timeout"},
    {VEY_RW(workflow_def), def_with("failure_policy", R"(["Retry"])"), "Types.failure_policy"},
    {VEY_RW(workflow_def), R"({"id":"w","x":1})", "Types.workflow_def"},
    {VEY_RW(workflow_def), R"([])", "Types.workflow_def"},
    // Results, checkpoints, statuses, runs.
    {VEY_RW(workflow_result), R"({"outputs":[],"status":"Success","elapsed":1,"metadata":[]})",
     "Types.workflow_result.status"},
    {VEY_RW(workflow_result), R"({"outputs":[],"status":["Success"],"elapsed":1,"metadata":[["workflow_id",7]]})",
     "Types.workflow_result.metadata"},
    {VEY_RW(workflow_result), R"({"outputs":[[7,"result"]],"status":["Success"],"elapsed":1,"metadata":[]})",
     "Types.workflow_result.outputs"},
    {VEY_RW(workflow_result), R"({"outputs":[],"status":["Success"],"elapsed":1,"metadata":[],"x":0})",
     "Types.workflow_result"},
    {VEY_RW(workflow_checkpoint), R"({"workflow_id":"w","step_path":[],"variables":[],"allowed_roles":null})",
     "Types.workflow_checkpoint.step_results"},
    {VEY_RW(workflow_checkpoint),
     R"({"workflow_id":"w","step_path":[0,"1"],"variables":[],"step_results":[],"allowed_roles":null})",
     "Types.workflow_checkpoint.step_path"},
    {VEY_RW(workflow_checkpoint),
     R"({"workflow_id":"w","step_path":[1.0],"variables":[],"step_results":[],"allowed_roles":null})",
     "Types.workflow_checkpoint.step_path"},
    {VEY_RW(workflow_status), R"("Wf_running")", "Types.workflow_status"},
    {VEY_RW(workflow_status), R"(["Wf_running",1])", "Types.workflow_status"},
    {VEY_RW(workflow_status), R"(["Wf_suspended"])", "Types.workflow_status"},
    {VEY_RW(workflow_status), R"(["Wf_suspended",{}])", "Types.workflow_checkpoint.allowed_roles"},
    {VEY_RW(workflow_status), R"(["Wf_failed",["Nope"]])", "Types.error_category"},
    {VEY_RW(workflow_run),
     R"({"id":5,"workflow_id":"w1","status":["Wf_running"],"checkpoint":null,"created_at":1,"updated_at":2})",
     "Types.Workflow_run_id.t"},
    {VEY_RW(workflow_run),
     R"({"id":"r","workflow_id":"w1","status":["Wf_done"],"checkpoint":null,"created_at":1,"updated_at":2})",
     "Types.workflow_status"},
    {VEY_RW(workflow_run),
     R"({"id":"r","workflow_id":"w1","status":["Wf_running"],"checkpoint":{},"created_at":1,"updated_at":2})",
     "Types.workflow_checkpoint.allowed_roles"},
};

TEST(Types_workflow, Forms) {
  for (const Good& c : kGoodWorkflows) check(c);
  for (const Bad& c : kBadWorkflows) check(c);
}

TEST(Types_workflow, ApprovalRolesStayAList) {
  // An empty list is present, not absent: it admits no approver.
  auto step = workflow_step_of_json(
      parse(R"(["Human_approval",{"prompt_template":"p","timeout":1,"allowed_roles":[]}])"));
  // The step must have been read before it is dereferenced; the assertion ends the test otherwise.
  ASSERT_TRUE(step);
  // The step is used as a std::variant here, and std::get throws if the text was read as another
  // kind of step.
  const auto& approval = std::get<workflow_step::Human_approval>(*step);
  EXPECT_TRUE(approval.allowed_roles.empty());
  // The two checkpoints differ only in the last member: open holds no list at all, while closed
  // holds a list with nothing in it.
  workflow_checkpoint open{"w", {0}, {}, {}, std::nullopt};
  // Passing the approval's list fills the optional even though the list is empty. Code that tested
  // the list for emptiness in place of testing for its presence would mix up the two states.
  workflow_checkpoint closed{"w", {0}, {}, {}, approval.allowed_roles};
  // Equality must see the difference as well, not only the JSON text.
  EXPECT_NE(open, closed);
  EXPECT_EQ(workflow_checkpoint_to_json(open).dump(),
            R"({"workflow_id":"w","step_path":[0],"variables":[],"step_results":[],"allowed_roles":null})");
  // The empty list is written as [] and the missing one as null, so the difference also survives
  // storage.
  EXPECT_EQ(workflow_checkpoint_to_json(closed).dump(),
            R"({"workflow_id":"w","step_path":[0],"variables":[],"step_results":[],"allowed_roles":[]})");
}

// Steps made in code must give the same text as steps read from JSON, so the writer cannot rely on
// anything that only the reader sets up.
TEST(Types_workflow, StepsBuiltInCode) {
  workflow_step tool = workflow_step::Tool_call{"t", Json()};
  // The braces hold the list of the sequence's steps. The Parallel is turned into a workflow_step
  // explicitly to stand beside tool, and with no steps of its own it is written as
  // ["Parallel",[]].
  workflow_step seq = workflow_step::Sequential{{tool, workflow_step(workflow_step::Parallel{})}};
  EXPECT_EQ(workflow_step_to_json(seq).dump(), R"(["Sequential",[)" + kTool + R"(,["Parallel",[]]]])");
  // With a schema set the writer adds response_schema as the last member; an agent call without
  // one is written with only the first two.
  workflow_step agent = workflow_step::Agent_call{"a", "p", Json::object({{"type", "object"}})};
  EXPECT_EQ(workflow_step_to_json(agent).dump(),
            R"(["Agent_call",{"agent_id":"a","prompt_template":"p","response_schema":{"type":"object"}}])");
  // The copy must equal the sequence through its nested steps, and a step of another kind must
  // compare unequal.
  workflow_step copy = seq;
  EXPECT_EQ(copy, seq);
  EXPECT_NE(copy, tool);
}

// Large variables pass through the converters without being copied: the
// definition read from JSON, and the JSON written from it, share the values.
TEST(Types_workflow, ConvertersShareLargeVariables) {
  // The array is large so that copying it for each conversion would cost something. The test
  // itself looks at addresses and not at time, so its outcome does not depend on the size.
  Json::Array values(100'000, Json(1));
  const Json big(std::move(values));
  // The definition is parsed with 0 in the place of the value, and the line below puts the large
  // value there. In variables, index 0 is the first pair and index 1 within it is the value beside
  // the name "big".
  Json text = parse(def_with("variables", R"([["big",0]])"));
  text.find("variables")->as_array()[0].as_array()[1] = big;
  auto def = workflow_def_of_json(text);
  ASSERT_TRUE(def) << def.error();
  const Json& read = def->variables.at(0).second;
  // Equal contents would prove nothing, as a copy is equal too. The same address shows that the
  // definition refers to the very array that was put into the JSON.
  EXPECT_EQ(&read.as_array(), &big.as_array());
  const Json written = workflow_def_to_json(*def);
  // The path is the same as the one used for the replacement: first pair, second element. The
  // array has now gone from JSON to definition and back to JSON and is still the same object.
  EXPECT_EQ(&written.find("variables")->as_array()[0].as_array()[1].as_array(), &big.as_array());

  // The checkpoint holds the value twice, under a variable's name and as a step result, so the
  // sharing is checked for both members.
  workflow_checkpoint checkpoint{"w1", {0}, def->variables, {big}, std::nullopt};
  const Json stored = workflow_checkpoint_to_json(checkpoint);
  EXPECT_EQ(&stored.find("variables")->as_array()[0].as_array()[1].as_array(), &big.as_array());
  // Step results are a plain list and not pairs, so one index fewer leads to the value.
  EXPECT_EQ(&stored.find("step_results")->as_array()[0].as_array(), &big.as_array());
}

// A number the reader makes infinite (1e400) cannot be stored: it is found
// wherever it is and named by its place in the object a host submits.
TEST(Types_workflow, NonFiniteNumbersAreNamedByTheirPlace) {
  // As this step stands second in a sequence, the reported place has to go through a list of
  // steps.
  const std::string approval = R"(["Human_approval",{"prompt_template":"p","timeout":1e400,"allowed_roles":[]}])";
  // A case without a place has only finite numbers: 1e300 is within a double's range, the 30-digit
  // integer is finite too, and -1e-400 shrinks to zero. A place follows the JSON form with indexes
  // from 0. In /steps/1/1/1/timeout the ones pick the Sequential's list, its second step and that
  // step's object. Variables are the exception and go by name, as in /variables/deep/a/1.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {def_with("", ""), std::nullopt},
      {def_with("timeout", "1e300"), std::nullopt},
      {def_with("variables", R"([["k",123456789012345678901234567890],["t",-1e-400]])"), std::nullopt},
      {def_with("timeout", "1e400"), "/timeout"},
      {def_with("variables", R"([["k",1],["deep",{"a":[1,-1e400]}]])"), "/variables/deep/a/1"},
      {def_with("steps", R"(["Sequential",[)" + kTool + "," + approval + "]]"), "/steps/1/1/1/timeout"},
      {def_with("steps", R"(["Tool_call",{"tool_name":"t","input":{"n":1e999}}])"), "/steps/1/input/n"},
      {def_with("steps", R"(["Conditional",{"condition":["Literal",1e400],"then_step":)" + kTool +
                             R"(,"else_step":null}])"),
       "/steps/1/condition/1"},
      {def_with("failure_policy", R"(["Conditional",{"on_failure":["Tool_call",{"tool_name":"t","input":-1e400}]}])"),
       "/failure_policy/1/on_failure/1/input"},
  };
  for (const auto& [text, place] : cases) {
    SCOPED_TRACE(text);
    auto def = workflow_def_of_json(parse(text));
    // Reading accepts infinity, so a definition has to be searched afterwards; the assertion shows
    // that the number does not stop the reader.
    ASSERT_TRUE(def) << def.error();
    // Both sides are optional strings, so this checks at once whether something was found and
    // where.
    EXPECT_EQ(non_finite_number_at(*def), place);
    // The search and the writer must agree: write() succeeds exactly when no place is named. A
    // number the search overlooked would otherwise surface only when the definition is stored.
    EXPECT_EQ(workflow_def_to_json(*def).write().has_value(), !place);
  }
}

// --- Deep trees ---------------------------------------------------------------------

// `levels` copies of `open`, then `leaf`, then as many of `close`.
std::string nest(const std::string& open, const std::string& leaf, const std::string& close, int levels) {
  std::string text;
  // The final length is known beforehand, so the text is built without growing step by step. With
  // zero levels the result is the leaf alone.
  text.reserve((open.size() + close.size()) * levels + leaf.size());
  for (int i = 0; i < levels; ++i) text += open;
  text += leaf;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// Each chain is as deep as the JSON reader admits: every level of the step
// tree costs two levels of JSON, the leaf two more.
const int kStepLevels = (Json::kMaxDepth - 2) / 2;

struct Deep_case {
  // The name goes into the trace, since the text itself is too long to be shown in a message.
  const char* name;
  // The text must be in written form, as the walk compares what the writer gives with it.
  std::string text;
};

// Each chain goes down through a different child of a step, because a converter or destructor may
// handle one child well and another badly. In the parallel and else chains a shallow step stands
// before the deep one at each level. In the condition case the outer array and object take two
// levels and the Variable takes one, which leaves kMaxDepth - 3 for the Not wrappers.
const Deep_case kDeep[] = {
    {"sequential", nest(R"(["Sequential",[)", kTool, "]]", kStepLevels)},
    {"parallel", nest(R"(["Parallel",[)" + kTool + ",", kTool, "]]", kStepLevels)},
    {"then", nest(R"(["Conditional",{"condition":["Literal",true],"then_step":)", kTool,
                  R"(,"else_step":null}])", kStepLevels)},
    {"else", nest(R"(["Conditional",{"condition":["Literal",true],"then_step":)" + kTool + R"(,"else_step":)", kTool,
                  "}]", kStepLevels)},
    {"map", nest(R"(["Map_reduce",{"over":"xs","step":)", kTool, R"(,"reduce":["Majority"]}])", kStepLevels)},
    // The deepest condition a step can hold.
    {"condition", R"(["Conditional",{"condition":)" +
                      nest(R"(["Not",)", R"(["Variable","x"])", "]", Json::kMaxDepth - 3) +
                      R"(,"then_step":)" + kTool + R"(,"else_step":null}])"},
};

// Reads, writes, compares, copies and destroys every deep tree.
void walk_deep_trees() {
  for (const Deep_case& c : kDeep) {
    SCOPED_TRACE(c.name);
    // The parse result is checked here so that a text beyond the reader's depth limit fails with
    // the parser's message and not later as a bad step.
    auto json = Json::parse(c.text);
    ASSERT_TRUE(json) << json.error();
    // The same JSON is read twice to get two separate trees. The second stays untouched as the
    // standard for comparison after the first has been destroyed.
    auto read = workflow_step_of_json(*json);
    auto b = workflow_step_of_json(*json);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(b);
    // The optional lets the tree be destroyed at a chosen point in the walk, before the end of the
    // scope.
    std::optional<workflow_step> a(std::move(*read));
    EXPECT_TRUE(*a == *b);
    EXPECT_TRUE(workflow_step_to_json(*a).dump() == c.text);  // no mile-long diff
    // The search for non-finite numbers also has to go down the whole tree, so the step is placed
    // in an otherwise small definition. Nothing in these texts is infinite, hence no place is
    // expected.
    EXPECT_EQ(non_finite_number_at(workflow_def{"w", "n", 1, *a, {}, failure_policy::Fail_fast{}, 4, 1.0}),
              std::nullopt);
    workflow_step copy = *a;
    // The original goes before the last comparison on purpose: the copy must still be whole when
    // the tree it was made from no longer exists. What remains is destroyed at the end of each
    // round.
    a.reset();
    EXPECT_TRUE(copy == *b);
  }
}

// This runs the walk on whatever stack the test's own thread has; the next test repeats it where
// there is much less room.
TEST(Types_workflow, DeepTreesOnTheCallingThread) { walk_deep_trees(); }

// With 256 KiB the depth of a tree must not be limited by the stack of the calling thread. An
// assertion that fails ends only the walk, and the helper waits for the thread, so the failure
// still belongs to this test.
TEST(Types_workflow, DeepTreesOnASmallStack) { on_thread_with_stack(256 * 1024, walk_deep_trees); }

// A refusal found at the bottom must come up through all the levels with its text unchanged, and
// the part of the tree already read must be given up without trouble on a small stack.
TEST(Types_workflow, DeepRefusalsKeepTheirTexts) {
  // The leaves fail in three ways: a Tool_call without members names its last field, input; an
  // unknown step name gives the bare step type; and an unknown expression under 100 Not wrappers
  // keeps the expression's text. The last text has 2 * 1000 levels of sequences, 2 for the
  // Conditional, 100 for Not and 1 for the leaf, 2103 in all, and must stay within
  // Json::kMaxDepth.
  const std::pair<std::string, std::string> cases[] = {
      {nest(R"(["Sequential",[)", R"(["Tool_call",{}])", "]]", kStepLevels), "Types.workflow_step.input"},
      {nest(R"(["Map_reduce",{"over":"xs","reduce":["Majority"],"step":)", R"(["Nope"])", "}]", kStepLevels),
       "Types.workflow_step"},
      {nest(R"(["Sequential",[)",
            R"(["Conditional",{"condition":)" + nest(R"(["Not",)", R"(["Nope"])", "]", 100) +
                R"(,"then_step":)" + kTool + R"(,"else_step":null}])",
            "]]", 1000),
       "Types.expression"},
  };
  // The cases are captured by reference, which works because the helper joins the thread before it
  // returns.
  on_thread_with_stack(256 * 1024, [&] {
    for (const auto& [text, error] : cases) {
      auto json = Json::parse(text);
      // The JSON itself must be well formed and within the depth limit, so that the refusal below
      // can only come from the step converter.
      ASSERT_TRUE(json) << json.error();
      auto step = workflow_step_of_json(*json);
      // The lambda ends here if a bad tree is accepted, because there would be no error to read;
      // the remaining cases are then not run.
      ASSERT_FALSE(step);
      EXPECT_EQ(step.error(), error);
    }
  });
}

}  // namespace
}  // namespace vey::Types
