// Runs whose checkpoints would nest deeper than a stored checkpoint is read
// back fail where the checkpoint is made, instead of waiting where no reload
// finds them; one just within the limit waits, reloads and is approved.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "runtime/runtime_workflows.hpp"
#include "unit/runtime/runtime_fixture.hpp"

namespace vey::test {
namespace {

using St = Types::workflow_status;
namespace W = Workflow_engine;

// Sequential [ `wrappers` Sequentials around the tool "deep", an approval,
// the tool "mark" ].
W::registered_workflow deep_wrapped(int wrappers) {
  std::string inner = R"(["Tool_call", {"tool_name": "deep", "input": null}])";
  for (int i = 0; i < wrappers; ++i) inner = "[\"Sequential\", [" + inner + "]]";
  const std::string text =
      "[\"Sequential\", [" + inner +
      R"(, ["Human_approval", {"prompt_template": "go?", "timeout": 600.0, "allowed_roles": ["x"]}])" +
      R"(, ["Tool_call", {"tool_name": "mark", "input": null}]]])";
  auto steps = Types::workflow_step_of_json(*Json::parse(text));
  EXPECT_TRUE(steps.has_value());
  return W::registered_workflow{Types::workflow_def{.id = "deep" + std::to_string(wrappers),
                                                    .name = "Deep",
                                                    .version = 1,
                                                    .steps = *steps,
                                                    .variables = {},
                                                    .failure_policy = Types::failure_policy::Fail_fast{},
                                                    .parallel_limit = 4,
                                                    .timeout = 3600}};
}

class Checkpoint_depth_test : public Runtime_test {
 protected:
  // "deep" answers a list nested 9,990 levels; "mark" counts its calls.
  void add_deep_tools(Runtime::t& rt) {
    static const Json deep = *Json::parse(std::string(9990, '[') + std::string(9990, ']'));
    ASSERT_TRUE(Runtime::register_agent(rt, agent("deep-agent", {tool("deep"), tool("mark")})));
    ASSERT_TRUE(Runtime::register_tool(rt, "deep", "", Json::object(),
                                       [](const Json&, const Cancellation::token&) -> H { return H::Success{deep}; }));
    ASSERT_TRUE(
        Runtime::register_tool(rt, "mark", "", Json::object(), [this](const Json&, const Cancellation::token&) -> H {
          ++marks_;
          return H::Success{Json(1)};
        }));
  }
  std::atomic<int> marks_{0};
};

TEST_F(Checkpoint_depth_test, ARunFailsWhereItsCheckpointCouldNotBeReadBack) {
  struct Case {
    int wrappers;
    std::string failure;  // empty: the run waits at its approval
  };
  const std::string past =
      "Invalid_input: Workflow checkpoint at step_path [{}] would nest 10004 levels of arrays "
      "and objects, past the limit of 10003 that a stored checkpoint may hold";
  auto at = [&](const char* path) { return fmt::format(fmt::runtime(past), path); };
  const std::vector<Case> cases{
      {9, ""},        // the variables hold the wrapped list in 10,003 levels
      {10, at("1")},  // one wrapper more: the approval's checkpoint
      {12, at("0")},  // the first step's own checkpoint already
  };
  std::vector<std::string> runs;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_deep_tools(rt);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.wrappers);
      const auto def = deep_wrapped(c.wrappers);
      Runtime::register_workflow(rt, def);
      auto run = Runtime::submit_workflow(rt, def);
      ASSERT_TRUE(run.has_value());
      runs.push_back(*run);
      auto status = Runtime::get_workflow_status(rt, *run);
      ASSERT_TRUE(status.has_value());
      if (c.failure.empty()) {
        EXPECT_TRUE(std::holds_alternative<St::Wf_suspended>(*status));
        continue;
      }
      const auto* failed = std::get_if<St::Wf_failed>(&*status);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(error_text(failed->error), c.failure);
      EXPECT_FALSE(W::lookup(*run).has_value());  // no deadline left behind
    }
  });
  EXPECT_EQ(marks_, 0);
  {
    auto db = Sqlite::Connection::open(db_path_);
    ASSERT_TRUE(db);
    auto requested =
        Sqlite::Statement::prepare(*db, R"(SELECT count(*) FROM events WHERE payload LIKE '["Approval_requested"%')");
    ASSERT_TRUE(requested && requested->step() == Sqlite::kRow);
    EXPECT_EQ(requested->column_int(0), 1);
  }
  // After a restart the run within the limit is the one waiting; approved, it
  // goes on past the approval with its deep variables.
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_deep_tools(rt);
    auto waiting = rt.services.persistence.load_suspended_workflow_runs();
    ASSERT_TRUE(waiting.has_value());
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ(Types::Workflow_run_id::to_string(waiting->front().run_id), runs[0]);
    ASSERT_TRUE(Runtime::approve_workflow(rt, runs[0], "x"));
    EXPECT_TRUE(std::holds_alternative<St::Wf_completed>(*Runtime::get_workflow_status(rt, runs[0])));
    for (std::size_t i = 1; i < runs.size(); ++i)
      EXPECT_EQ(error_text(Runtime::approve_workflow(rt, runs[i], "x").error()), "Invalid_input: Workflow not found");
  });
  EXPECT_EQ(marks_, 1);
}

}  // namespace
}  // namespace vey::test
