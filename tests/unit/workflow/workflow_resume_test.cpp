/*
 * Suspends runs at human approvals, resumes them from checkpoints, and pins down which paths and
 * workflows are refused. A suspension leaves execute_step as an exception that carries the
 * checkpoint; resume_from_checkpoint then walks the same step tree along the checkpoint's path of
 * child indexes and runs what follows the approval. One test takes its checkpoint from a real
 * suspension, while the resume tests after it build theirs by hand. Entries for suspended runs are
 * kept by run id outside the fixture, so a test that leaves one has to remove it. The last test
 * covers the status a whole workflow reports.
 */
#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "unit/workflow/workflow_fixture.hpp"

namespace vey::test {
namespace {

// Tests rely on these positions: the approval is at index 2, and tool calls stand at 0, 1 and 3.
// Moving or adding a step changes the checkpoint's path, the result_N names and the refusals
// expected below.
const char* kFourSteps = R"(["Sequential", [
    ["Tool_call", {"tool_name": "echo", "input": "a"}],
    ["Tool_call", {"tool_name": "echo", "input": "b"}],
    ["Human_approval", {"prompt_template": "approve {{result}}", "timeout": 60.0, "allowed_roles": ["lead"]}],
    ["Tool_call", {"tool_name": "echo", "input": "d after {{result_1}}"}]]])";

// Runs to the approval, checks what the exception and the registry hold, then resumes in a second
// scope. The checkpoint is copied out of the handler because the exception and the first scope are
// gone by then.
TEST(Workflow_engine, ApprovalSuspendsWithCheckpointAndRegistryEntry) {
  Fixture f;
  f.echo("echo");
  const S root = step(kFourSteps);
  std::optional<Types::workflow_checkpoint> checkpoint;
  // Taken ahead of the run, so the deadline should be the step's 60 seconds after it, with 5
  // seconds of slack for a slow machine.
  const double before = Clock::now();
  f.run([&](W::execution_context ctx) {
    ctx.run_id = "run-suspend";
    try {
      (void)W::execute_step({}, ctx, root);
      ADD_FAILURE() << "did not suspend";
    } catch (const W::Workflow_suspended& s) {
      // The prompt shows "a", the first step's output, although "b" is the latest. The variables
      // hold "result" twice, oldest first, and the placeholder takes the first.
      EXPECT_EQ(s.prompt(), "approve a");
      EXPECT_EQ(s.allowed_roles(), std::optional(std::vector<std::string>{"lead"}));
      checkpoint = s.checkpoint();
    }
    return 0;
  }, {{"who", Json("Ann")}});
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->workflow_id, "wf");
  EXPECT_EQ(checkpoint->step_path, (W::step_path{2}));
  // The variables the approval step saw: the context's, the result variables
  // oldest first, then "results" newest first.
  EXPECT_EQ(checkpoint->variables,
            (Types::json_pairs{{"who", Json("Ann")}, {"result", Json("a")}, {"result_0", Json("a")},
                               {"result", Json("b")}, {"result_1", Json("b")}, {"results", parse(R"(["b", "a"])")}}));
  auto entry = W::lookup("run-suspend");
  ASSERT_TRUE(entry);
  EXPECT_NEAR(W::deadline_of(*entry), before + 60, 5);
  // The registry is reached through free functions and not through the fixture, so the entry would
  // otherwise outlive this test.
  W::remove("run-suspend");

  // Resuming runs only the steps after the approval, with the saved variables.
  auto resumed = f.run([&](const W::execution_context& ctx) { return W::resume_from_checkpoint(ctx, root, *checkpoint); });
  ASSERT_TRUE(resumed.has_value());
  // The second run is given no variables of its own, so "b" can only come from the checkpoint. The
  // output holds the one step that ran, without the results from before the approval.
  EXPECT_EQ(resumed->dump(), R"(["d after b"])");
}

// Each case pairs a step tree with a path that resuming must judge, and compares either the output
// or the error as JSON text. The first case is the one that succeeds: the root itself is the
// approval, so the path is empty, nothing is left to run and the result is null.
TEST(Workflow_engine, ResumeWalkRefusals) {
  Fixture f;
  f.echo("echo");
  struct Case {
    const char* root;
    W::step_path path;
    std::string expected;
  };
  // The paths go wrong in different ways: {1} ends on a tool call, {7} is past the four steps, {0,
  // 3} tries to go below a tool call, and {0, 1} goes into a Parallel. Literals written R"x(...)x"
  // contain a parenthesis followed by a quote, which would end a plain R"(...)" too early.
  const Case cases[] = {
      {R"(["Human_approval", {"prompt_template": "", "timeout": 1.0, "allowed_roles": []}])", {}, "null"},
      {kFourSteps, {1},
       R"x(["Internal","resume: step at Sequential index 1 (path []) is Tool_call, not Human_approval (only Human_approval can suspend)"])x"},
      {kFourSteps, {7}, R"(["Internal","resume: index 7 out of bounds for Sequential at []"])"},
      {kFourSteps, {0, 3}, R"(["Internal","resume: leaf step Tool_call at non-empty step_path [0.3]"])"},
      {R"(["Sequential", [["Parallel", []]]])", {0, 1},
       R"x(["Internal","Resume not supported for Parallel at step_path [0.1] (only Sequential + Conditional)"])x"},
      {R"(["Tool_call", {"tool_name": "echo", "input": 1}])", {},
       R"(["Internal","resume: leaf step at path [] is Tool_call, not Human_approval"])"},
  };
  for (const auto& c : cases) {
    Types::workflow_checkpoint cp{"wf", c.path, {}, {}, std::nullopt};
    auto r = f.run([&](const W::execution_context& ctx) { return W::resume_from_checkpoint(ctx, step(c.root), cp); });
    EXPECT_EQ(r ? r->dump() : error_text(r.error()), c.expected) << c.root;
  }
}

// Both branches have the same shape, so the path fits either one and only the flag decides which
// is resumed.
TEST(Workflow_engine, ResumeThroughConditionalFollowsTheConditionNow) {
  Fixture f;
  f.echo("echo");
  const S root = step(R"(["Sequential", [
      ["Conditional", {"condition": ["Variable", "flag"],
                       "then_step": ["Sequential", [["Human_approval", {"prompt_template": "", "timeout": 1.0, "allowed_roles": []}],
                                                    ["Tool_call", {"tool_name": "echo", "input": "then"}]]],
                       "else_step": ["Sequential", [["Human_approval", {"prompt_template": "", "timeout": 1.0, "allowed_roles": []}],
                                                    ["Tool_call", {"tool_name": "echo", "input": "else"}]]]}],
      ["Tool_call", {"tool_name": "echo", "input": "last"}]]])");
  std::vector<std::string> seen;
  // Takes the place of the plain echo to record what runs, in order. It reads each input as a
  // string, so the steps here must pass strings.
  f.registry->replace("echo", [&](const Json& in, const Cancellation::token&) -> H {
    seen.push_back(in.as_string());
    return H::Success{in};
  });
  // The first 0 picks the Conditional in the outer Sequential and the last 0 the approval inside
  // the branch. The 0 between them belongs to the Conditional and does not name a branch: with
  // flag false the else branch is followed.
  Types::workflow_checkpoint cp{"wf", {0, 0, 0}, {{"flag", Json(false)}}, {}, std::nullopt};
  auto r = f.run([&](const W::execution_context& ctx) { return W::resume_from_checkpoint(ctx, root, cp); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"else", "last"}));
  // "else" did run, but it is not an element here: the outer output holds only the steps after the
  // Conditional.
  EXPECT_EQ(r->dump(), R"(["last"])");
}

TEST(Workflow_engine, ApprovalInsideSubWorkflowRefusesTheRun) {
  Fixture f;
  f.echo("echo");
  f.workflows.emplace("inner", W::registered_workflow{Types::workflow_def{
                                   .id = "inner",
                                   .name = "inner",
                                   .version = 1,
                                   .steps = step(R"(["Human_approval", {"prompt_template": "", "timeout": 1.0, "allowed_roles": []}])"),
                                   .variables = {},
                                   .failure_policy = Types::failure_policy::Continue_on_failure{},
                                   .parallel_limit = 4,
                                   .timeout = 60}});
  const S root = step(R"(["Sequential", [["Sub_workflow", {"workflow_id": "inner", "variables": []}]]])");
  f.run([&](W::execution_context ctx) {
    ctx.run_id = "run-sub";
    // Both this context and the inner workflow go on after failures, yet the run must still end.
    // The refusal is thrown as Run_refused and so is not counted as an ordinary failed step.
    ctx.failure_policy = Types::failure_policy::Continue_on_failure{};
    try {
      (void)W::execute_step({}, ctx, root);
      ADD_FAILURE() << "the run went on";
    } catch (const W::Run_refused& refused) {
      EXPECT_EQ(error_text(refused.error()),
                R"(["Invalid_input","Human approval inside sub-workflow 'inner' cannot be resumed"])");
    }
    return 0;
  });
  // No watcher will ever take the entry of a refused run.
  EXPECT_FALSE(W::lookup("run-sub").has_value());
  // Sub-workflow variables shadow the parent's; without a run id the
  // approval passes and the sub-workflow's output is its result.
  f.workflows.at("inner").def.steps = step(R"(["Tool_call", {"tool_name": "echo", "input": "{{who}}"}])");
  auto r = f.run(
      [&](const W::execution_context& ctx) {
        return W::execute_step({}, ctx, step(R"(["Sub_workflow", {"workflow_id": "inner", "variables": [["who", "sub"]]}])"));
      },
      {{"who", Json("parent")}});
  // The dump of a JSON string keeps its quotes. With a single tool call as its steps, the
  // sub-workflow gives back the bare value, not an array.
  EXPECT_EQ(r->dump(), R"("sub")");
}

// The search returns the path of an approval that a resume could not reach, or nothing when the
// approvals sit where resuming works, as in kFourSteps.
TEST(Workflow_engine, UnresumableApprovalsAreFound) {
  const char* approval = R"(["Human_approval", {"prompt_template": "", "timeout": 1.0, "allowed_roles": []}])";
  EXPECT_FALSE(W::unresumable_approval(step(kFourSteps)));
  // The path reads: index 1 of the outer Sequential, past the empty one, then branch 0 of the
  // Parallel, then step 0 of the Sequential inside it.
  EXPECT_EQ(W::unresumable_approval(step((std::string(R"(["Sequential", [["Sequential", []], ["Parallel", [["Sequential", [)") +
                                          approval + "]]]]]]")
                                             .c_str())),
            (W::step_path{1, 0, 0}));
  // The step of a Map_reduce counts as its child 0, whatever the number of items.
  EXPECT_EQ(W::unresumable_approval(step((std::string(R"(["Map_reduce", {"over": "x", "step": )") + approval +
                                          R"(, "reduce": ["Collect_all"]}])")
                                             .c_str())),
            (W::step_path{0}));
}

// The same failing workflow runs under two policies. The context's policy decides, not the
// definition's: the definition says Fail_fast, yet the first run goes on and reports Partial.
TEST(Workflow_engine, WorkflowResultByPolicy) {
  Fixture f;
  f.failing("fail");
  std::vector<Types::workflow_result_status> completed;
  W::registered_workflow wf{
      Types::workflow_def{.id = "w",
                          .name = "W",
                          .version = 1,
                          .steps = step(R"(["Tool_call", {"tool_name": "fail", "input": null}])"),
                          .variables = {},
                          .failure_policy = Types::failure_policy::Fail_fast{},
                          .parallel_limit = 4,
                          .timeout = 1},
      [&](const Types::workflow_result& r) { completed.push_back(r.status); }};
  auto partial = f.run([&](W::execution_context ctx) {
    ctx.failure_policy = Types::failure_policy::Continue_on_failure{};
    return W::execute_workflow(ctx, wf);
  });
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->status, Types::workflow_result_status::Partial);
  // The only step failed, so a partial result has nothing to list.
  EXPECT_TRUE(partial->outputs.empty());
  EXPECT_EQ(partial->metadata, (Types::text_pairs{{"workflow_id", "w"}, {"workflow_name", "W"}}));
  auto failed = f.run([&](const W::execution_context& ctx) { return W::execute_workflow(ctx, wf); });
  ASSERT_FALSE(failed.has_value());
  // The completion callback also runs for the failed run, where the caller gets an error and no
  // result. The order shows one call for each run.
  EXPECT_EQ(completed, (std::vector{Types::workflow_result_status::Partial, Types::workflow_result_status::Failed}));
}

}  // namespace
}  // namespace vey::test
