// Workflow runs through the runtime: events and stored states, approvals and
// their roles, deadlines, restarts on the same database, cancellation, and
// agent steps that pause for a tool approval.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.hpp"
#include "runtime/runtime_workflows.hpp"
#include "unit/runtime/runtime_fixture.hpp"

namespace vey::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using E = Types::event;
using S = Types::workflow_step;
using St = Types::workflow_status;
namespace W = Workflow_engine;

S step(const std::string& json) {
  auto s = Types::workflow_step_of_json(*Json::parse(json));
  EXPECT_TRUE(s.has_value()) << json;
  return *s;
}

W::registered_workflow workflow(const std::string& steps, std::string id = "wf") {
  return W::registered_workflow{Types::workflow_def{.id = id,
                                                    .name = "Flow",
                                                    .version = 1,
                                                    .steps = step(steps),
                                                    .variables = {{"who", Json("Ann")}},
                                                    .failure_policy = Types::failure_policy::Fail_fast{},
                                                    .parallel_limit = 4,
                                                    .timeout = 3600}};
}

std::string approval(double timeout, const std::string& roles = "[]") {
  return R"(["Human_approval", {"prompt_template": "approve {{who}}?", "timeout": )" + Json(timeout).dump() +
         R"(, "allowed_roles": )" + roles + "}]";
}

std::string echo(const std::string& input) {
  return R"(["Tool_call", {"tool_name": "echo", "input": ")" + input + R"("}])";
}

// A runtime with an "echo" tool known to an agent.
void add_echo(Runtime::t& rt, std::function<void()> side_effect = {}) {
  ASSERT_TRUE(Runtime::register_agent(rt, agent("holder", {tool("echo")})));
  ASSERT_TRUE(Runtime::register_tool(rt, "echo", "echoes", Json::object(),
                                     [side_effect](const Json& in, const Cancellation::token&) -> H {
                                       if (side_effect) side_effect();
                                       return H::Success{in};
                                     }));
}

template <class T>
bool is(const Result<St>& s) {
  return s && std::holds_alternative<T>(*s);
}

class Workflow_test : public Runtime_test {};

TEST_F(Workflow_test, CompletedAndFailedRuns) {
  Event_log log;
  with_runtime({.events = log.service()}, [&](Runtime::t& rt) {
    add_echo(rt);
    auto run = Runtime::submit_workflow(rt, workflow("[\"Sequential\", [" + echo("a {{who}}") + ", " + echo("b") + "]]"));
    ASSERT_TRUE(run.has_value());
    auto status = Runtime::get_workflow_status(rt, *run);
    ASSERT_TRUE(is<St::Wf_completed>(status));
    EXPECT_EQ(std::get<St::Wf_completed>(*status).result.outputs.front().second.dump(), R"(["a Ann","b"])");

    auto failing = Runtime::submit_workflow(rt, workflow(R"(["Tool_call", {"tool_name": "nope", "input": null}])"));
    ASSERT_TRUE(failing.has_value());
    EXPECT_TRUE(is<St::Wf_failed>(Runtime::get_workflow_status(rt, *failing)));
    EXPECT_EQ(Runtime::get_workflow_status(rt, "other").error(),
              error_category(error_category::Invalid_input{"Workflow not found"}));
  });
  std::vector<std::string> kinds;
  for (const auto& e : log.events())
    if (std::holds_alternative<E::Workflow_started>(e) || std::holds_alternative<E::Workflow_step_completed>(e) ||
        std::holds_alternative<E::Workflow_completed>(e) || std::holds_alternative<E::Workflow_failed>(e))
      kinds.push_back(Types::event_to_json(e).as_array()[0].as_string());
  EXPECT_THAT(kinds, ElementsAre("Workflow_started", "Workflow_step_completed", "Workflow_step_completed",
                                 "Workflow_completed", "Workflow_started", "Workflow_failed"));
}

TEST_F(Workflow_test, DefinitionsThatCanNeverRunAreRefused) {
  with_runtime({}, [&](Runtime::t& rt) {
    auto in_parallel = Runtime::submit_workflow(rt, workflow("[\"Parallel\", [" + approval(10) + "]]"));
    ASSERT_FALSE(in_parallel.has_value());
    EXPECT_THAT(error_text(in_parallel.error()), HasSubstr("step_path [0]"));
    auto zero = workflow(echo("x"));
    zero.def.parallel_limit = 0;
    EXPECT_FALSE(Runtime::submit_workflow(rt, zero).has_value());
    zero.def.parallel_limit = -3;
    EXPECT_FALSE(Runtime::submit_workflow_async(rt, zero).has_value());
  });
}

TEST_F(Workflow_test, ApproversAndRoles) {
  Event_log log;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(600, R"(["lead", "ops"])") + ", " +
                                            echo("after") + "]]"));
    auto run = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("wf")).value());
    ASSERT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *run)));

    auto wrong = Runtime::approve_workflow(rt, *run, "dev");
    EXPECT_EQ(error_text(wrong.error()), "Permission_denied: Approver 'dev' not in allowed_roles: [lead; ops]");
    auto plain = Runtime::resume_workflow(rt, *run);
    EXPECT_EQ(error_text(plain.error()),
              "Permission_denied: Run '" + *run + "' waits for an approver in allowed_roles: [lead; ops]; use "
                                                 "approve_workflow");
    EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *run)));
    ASSERT_TRUE(Runtime::approve_workflow(rt, *run, "ops"));
    EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, *run)));
    EXPECT_EQ(error_text(Runtime::approve_workflow(rt, *run, "ops").error()),
              "Invalid_input: Workflow is not suspended");

    // An empty list admits no approver; resume_workflow may still continue it.
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(600) + "]]", "empty"));
    auto nobody = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("empty")).value());
    EXPECT_FALSE(Runtime::approve_workflow(rt, *nobody, "lead").has_value());
    auto resumed = Runtime::resume_workflow(rt, *nobody);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_TRUE(resumed->has_value());

    // A definition unknown to this runtime cannot resume; the run stays suspended.
    auto unknown = Runtime::submit_workflow(rt, workflow("[\"Sequential\", [" + approval(600) + "]]", "unregistered"));
    EXPECT_EQ(error_text(Runtime::resume_workflow(rt, *unknown).error()),
              "Invalid_input: Workflow definition 'unregistered' not found (needed for resume)");
    EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *unknown)));
  });
}

TEST_F(Workflow_test, GrantedIsPublishedOnlyForAnAcceptedResume) {
  Event_log log;
  with_runtime({.events = log.service()}, [&](Runtime::t& rt) {
    add_echo(rt);
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(600, R"(["lead"])") + "]]"));
    auto run = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("wf")).value());
    EXPECT_FALSE(Runtime::approve_workflow(rt, *run, "dev").has_value());
    EXPECT_TRUE(events_of<E::Approval_granted>(log.events()).empty());
    ASSERT_TRUE(Runtime::approve_workflow(rt, *run, "lead"));
    auto granted = events_of<E::Approval_granted>(log.events());
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].approver, "lead");
    auto requested = events_of<E::Approval_requested>(log.events());
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].prompt, "approve Ann?");
    EXPECT_EQ(requested[0].allowed_roles, std::vector<std::string>{"lead"});
  });
}

// Waits up to a few seconds for the run to leave Wf_suspended.
Result<St> settled(Runtime::t& rt, const std::string& run_id) {
  for (int i = 0; i < 300; ++i) {
    auto s = Runtime::get_workflow_status(rt, run_id);
    if (!is<St::Wf_suspended>(s)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Runtime::get_workflow_status(rt, run_id);
}

TEST_F(Workflow_test, Deadlines) {
  Event_log log;
  with_runtime({.events = log.service()}, [&](Runtime::t& rt) {
    add_echo(rt);
    // Already past when the run suspends: it fails at once.
    auto past = Runtime::submit_workflow(rt, workflow("[\"Sequential\", [" + approval(0) + "]]"));
    auto now = Runtime::get_workflow_status(rt, *past);
    ASSERT_TRUE(is<St::Wf_failed>(now));
    EXPECT_EQ(std::get<St::Wf_failed>(*now).error, error_category(error_category::Timeout{}));
    EXPECT_EQ(events_of<E::Approval_timeout>(log.events()).size(), 1u);

    // A short deadline fires in real time, between calls; an approval after
    // it is refused.
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(0.2) + "]]", "short"));
    auto run = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("short")).value());
    EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *run)));
    EXPECT_TRUE(is<St::Wf_failed>(settled(rt, *run)));
    EXPECT_FALSE(Runtime::approve_workflow(rt, *run, "x").has_value());

    // A huge timeout saturates; a resumed run that suspends again gets the
    // later step's own deadline, and the first one's timer stays silent.
    Runtime::register_workflow(
        rt, workflow("[\"Sequential\", [" + approval(1e300) + ", " + approval(0.2) + ", " + echo("end") + "]]", "two"));
    auto two = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("two")).value());
    ASSERT_TRUE(Runtime::resume_workflow(rt, *two));
    auto second = Runtime::get_workflow_status(rt, *two);
    ASSERT_TRUE(is<St::Wf_suspended>(second));
    EXPECT_EQ(std::get<St::Wf_suspended>(*second).checkpoint.step_path, (std::vector<std::int64_t>{1}));
    auto failed = settled(rt, *two);
    ASSERT_TRUE(is<St::Wf_failed>(failed));
    EXPECT_EQ(std::get<St::Wf_failed>(*failed).error, error_category(error_category::Timeout{}));
  });
}

TEST_F(Workflow_test, SuspendedRunsSurviveARestart) {
  std::string run;
  std::optional<std::string> short_run;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + echo("a") + ", " + approval(600, R"(["lead"])") +
                                            ", " + echo("{{result}} then b") + "]]"));
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(0.5) + "]]", "brief"));
    run = *Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("wf")).value());
    short_run = *Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("brief")).value());
  });
  // Reloaded: the definitions and both suspended runs; the brief one's timer
  // starts again from the reload.
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    ASSERT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, run)));
    ASSERT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *short_run)));
    // While the resumed run works, its stored row still holds the checkpoint.
    std::optional<bool> stored_during_resume;
    rt.tool_registry.replace("echo", [&](const Json& in, const Cancellation::token&) -> H {
      auto row = rt.services.persistence.load_workflow_state(Types::Workflow_run_id::of_string(run));
      stored_during_resume = row && row->has_value();
      return H::Success{in};
    });
    ASSERT_TRUE(Runtime::approve_workflow(rt, run, "lead"));
    EXPECT_EQ(stored_during_resume, std::optional(true));
    auto done = Runtime::get_workflow_status(rt, run);
    ASSERT_TRUE(is<St::Wf_completed>(done));
    EXPECT_EQ(std::get<St::Wf_completed>(*done).result.outputs.front().second.dump(), R"(["a then b"])");
    EXPECT_TRUE(is<St::Wf_failed>(settled(rt, *short_run)));
  });
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    auto suspended = rt.services.persistence.load_all_suspended_workflows();
    ASSERT_TRUE(suspended.has_value());
    EXPECT_TRUE(suspended->empty());
  });
}

TEST_F(Workflow_test, CancelStopsTheRunForGood) {
  std::atomic<int> calls{0};
  with_runtime({}, [&](Runtime::t& rt) {
    add_echo(rt, [&] {
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    auto run = Runtime::submit_workflow_async(
        rt, workflow("[\"Sequential\", [" + echo("1") + ", " + echo("2") + ", " + echo("3") + "]]"));
    ASSERT_TRUE(run.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(Runtime::cancel_workflow(rt, *run));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto status = Runtime::get_workflow_status(rt, *run);
    ASSERT_TRUE(is<St::Wf_failed>(status));
    EXPECT_EQ(std::get<St::Wf_failed>(*status).error, error_category(error_category::Internal{"Cancelled"}));
    EXPECT_LT(calls.load(), 3);
    EXPECT_FALSE(Runtime::cancel_workflow(rt, "missing").has_value());
  });
}

TEST_F(Workflow_test, CloseStopsBackgroundRunsAndTimers) {
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt, [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    std::string many = "[\"Sequential\", [" + echo("0");
    for (int i = 1; i < 50; ++i) many += ", " + echo(std::to_string(i));
    ASSERT_TRUE(Runtime::submit_workflow_async(rt, workflow(many + "]]")));
    ASSERT_TRUE(Runtime::submit_workflow(rt, workflow("[\"Sequential\", [" + approval(1e9) + "]]")));
  });  // close returns promptly and the scope joins everything
}

tool_handler asks_approval() {
  return [](const Json& input, const Cancellation::token&) -> H {
    return H::Approval_required{"deploy", input, "Deploy now?", 60.0, {}};
  };
}

TEST_F(Workflow_test, AgentStepPausedForAToolApproval) {
  auto [llm, history] = Mock_provider::create(
      {Mock_provider::Tool_calls_reply{std::nullopt, {call("c1", "deploy", Json::object({{"env", "prod"}}))}},
       Mock_provider::Text_reply{"deployed"}});
  with_runtime({.persistence = database(), .llm = llm}, [&](Runtime::t& rt) {
    auto a = agent("ops", {tool("deploy")});
    a.approval_handler = Engine::approval_handler::Pending_approval{};
    ASSERT_TRUE(Runtime::register_agent(rt, a));
    ASSERT_TRUE(Runtime::register_tool(rt, "deploy", "deploys", Json::object(), asks_approval()));

    // In a sequence: the run fails, naming the step and the stored key.
    auto run = Runtime::submit_workflow(
        rt, workflow(R"(["Sequential", [["Agent_call", {"agent_id": "ops", "prompt_template": "ship"}]]])"));
    auto status = Runtime::get_workflow_status(rt, *run);
    ASSERT_TRUE(is<St::Wf_failed>(status));
    const std::string text = error_text(std::get<St::Wf_failed>(*status).error);
    EXPECT_THAT(text, HasSubstr("step_path [0]"));
    const std::string key = text.substr(text.find("stored under ") + 13, 36);
    auto stored = rt.services.persistence.load_pending_approval(key);
    ASSERT_TRUE(stored && *stored);
    ASSERT_TRUE(Runtime::resume_approval(rt, key, Approval::approval_outcome::Approved{}, "python"));

    // In a Parallel branch: the marker carries the key it was stored under.
    auto par = Runtime::invoke_workflow_sync(
        rt, workflow(R"(["Parallel", [["Agent_call", {"agent_id": "ops", "prompt_template": "ship"}]]])"));
    ASSERT_TRUE(par && par->has_value());
    const Json marker = (*par)->outputs.front().second.as_array()[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : marker.as_object()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("status", "agent_id", "tool_name", "run_id", "expires_at", "persist_id"));
    auto branch_stored = rt.services.persistence.load_pending_approval(marker.find("persist_id")->as_string());
    EXPECT_TRUE(branch_stored && *branch_stored);
  });
}

}  // namespace
}  // namespace vey::test
