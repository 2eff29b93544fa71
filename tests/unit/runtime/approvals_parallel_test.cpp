// Resuming paused tool approvals, parallel agent invocations, and tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "core/types/message.hpp"
#include "platform/clock.hpp"
#include "runtime/runtime_workflows.hpp"
#include "unit/platform/turn_probe.hpp"
#include "unit/runtime/runtime_fixture.hpp"

namespace vey::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using E = Types::event;
using O = Approval::approval_outcome;

// The handler never deploys anything; it hands the model's input back inside the request, so the
// stored pause holds exactly what was asked. A counter, when given, is shared by all copies of the
// handler and is atomic so that calls from several threads add up.
tool_handler asks_approval(std::shared_ptr<std::atomic<int>> calls = nullptr) {
  return [calls](const Json& input, const Cancellation::token&) -> H {
    if (calls) ++*calls;
    return H::Approval_required{"deploy", input, "Deploy now?", 60.0, {}};
  };
}

// An agent "ops" whose "deploy" tool waits for a decision given later.
void add_ops(Runtime::t& rt) {
  // The agent only lists the tool by name; the handler comes from register_tool below, and both
  // are needed for the call to reach asks_approval.
  auto a = agent("ops", {tool("deploy")});
  // With this handler invoke returns a paused result carrying a run_id instead of getting a
  // decision during the run.
  a.approval_handler = Engine::approval_handler::Pending_approval{};
  ASSERT_TRUE(Runtime::register_agent(rt, a));
  ASSERT_TRUE(Runtime::register_tool(rt, "deploy", "deploys", Json::object(), asks_approval()));
}

// The input is the same whatever the id, so two of these calls differ only in id. The approval
// test relies on that to show that a decision matches by input and not by call id.
Mock_provider::mock_reply deploy_call(const char* id = "c1") {
  return Mock_provider::Tool_calls_reply{std::nullopt, {call(id, "deploy", Json::object({{"env", "prod"}}))}};
}

// A persistence that keeps pending approvals in memory (and nothing else),
// so that events still go to the test's event service.
struct Memory_approvals {
  // The map is held by shared_ptr and copied into each lambda, so it outlives this struct if need
  // be, and services from several service() calls all see the same pauses.
  std::shared_ptr<std::map<std::string, Json>> store = std::make_shared<std::map<std::string, Json>>();
  std::shared_ptr<persistence_service> service() {
    auto p = std::make_shared<persistence_service>(*Runtime::noop_persistence());
    // The agent and the expiry time are dropped, so an entry stays until it is deleted, and saving
    // under an existing key overwrites it.
    p->save_pending_approval = [s = store](const std::string& k, const auto&, const Json& v, double) -> Result<void> {
      (*s)[k] = v;
      return {};
    };
    // A key that is not there is a success holding an empty optional; an error is kept for a load
    // that fails.
    p->load_pending_approval = [s = store](const std::string& k) -> Result<std::optional<Json>> {
      if (!s->contains(k)) return std::optional<Json>();
      return std::optional(s->at(k));
    };
    // The result says whether this very call removed the entry. False means that someone else took
    // it first, and resume_approval depends on that difference.
    p->delete_pending_approval = [s = store](const std::string& k) -> Result<bool> { return s->erase(k) == 1; };
    return p;
  }
};

class Approval_test : public Runtime_test {};

TEST_F(Approval_test, RejectionEndsTheRunWithoutAModelCall) {
  auto [llm, history] = Mock_provider::create({deploy_call()});
  Event_log log;
  with_runtime({.persistence = database(), .llm = llm}, [&](Runtime::t& rt) {
    add_ops(rt);
    auto paused = Runtime::invoke(rt, "ops", "ship");
    // The run_id of the pause is the key under which it is stored and later resumed.
    const std::string key = paused->pause->run_id;
    const auto calls = history->count();
    ASSERT_TRUE(Runtime::resume_approval(rt, key, O::Rejected{"not today"}, "python"));
    EXPECT_EQ(history->count(), calls);
    // The rejection consumed the pause, so even an approval finds nothing under the same key.
    auto again = Runtime::resume_approval(rt, key, O::Approved{}, "python");
    EXPECT_EQ(error_text(again.error()),
              "Invalid_input: resume_approval: pending approval not found or expired (run_id=" + key + ")");
  });
}

TEST_F(Approval_test, ApprovalContinuesTheConversationAndAnswersOnlyTheStoredCall) {
  // The model asks for deploy, is paused, then after the approval asks for it
  // once more with the same input (answered by the decision) and a third time
  // with another input (a new pause, stored again).
  auto [llm, history] = Mock_provider::create(
      {deploy_call("c1"), deploy_call("c2"),
       Mock_provider::Tool_calls_reply{std::nullopt, {call("c3", "deploy", Json::object({{"env", "test"}}))}},
       Mock_provider::Text_reply{"done"}});
  Event_log log;
  Memory_approvals approvals;
  auto& store = *approvals.store;
  with_runtime({.events = log.service(), .llm = llm}, [&](Runtime::t& rt) {
    add_ops(rt);
    // The service is swapped after the runtime exists but before the first invoke; a pause saved
    // earlier would have gone to the old service and be missing from the map.
    rt.services.persistence = *approvals.service();
    auto paused = Runtime::invoke(rt, "ops", "ship");
    const std::string key = paused->pause->run_id;
    // The continued run pauses again on c3, and resume_approval still reports success.
    ASSERT_TRUE(Runtime::resume_approval(rt, key, O::Approved{}, "alice"));
    EXPECT_EQ(events_of<E::Approval_granted>(log.events()).front().approver, "alice");
    // The first continued call: a tool message for c1 and the resume text.
    auto first = history->nth_complete(1);
    ASSERT_TRUE(first);
    const auto& msgs = first->conversation.messages;
    // The answer to c1 comes just before the resume text, which is the last message, hence size
    // minus 2.
    const auto& tool_msg = msgs[msgs.size() - 2];
    EXPECT_EQ(tool_msg.role, Types::message_role::Tool);
    EXPECT_EQ(tool_msg.tool_call_id, std::optional<std::string>("c1"));
    // The decision itself, as JSON, becomes the tool's answer to the model.
    EXPECT_EQ(Message::text_of_message(tool_msg), R"({"status":"approved","message":"approval granted for deploy"})");
    EXPECT_EQ(Message::text_of_message(msgs.back()), "Approval resolved; please continue.");
    // c2 (same input) was answered by the decision; c3 (other input) paused
    // again and was stored under a new key.
    ASSERT_EQ(store.size(), 1u);
    EXPECT_EQ(*store.begin()->second.find("tool_input"), Json::object({{"env", "test"}}));
    EXPECT_TRUE(Runtime::get(rt).has_value());
  });
}

// A decision that could not travel on (text that is no UTF-8, a number its
// JSON form cannot hold) used to consume the pause before the continued run
// failed on it; now it is refused first and a valid decision still resumes.
TEST_F(Approval_test, ARefusedDecisionLeavesThePauseInPlace) {
  // The replies are used in order: the first pair serves the first pause and its continuation, the
  // second pair the next pause and a continuation that fails.
  auto [llm, history] = Mock_provider::create(
      {deploy_call("c1"), Mock_provider::Text_reply{"done"}, deploy_call("c2"),
       Mock_provider::Error_reply{Types::error_category::External_failure{"model down"}}});
  Event_log log;
  Memory_approvals approvals;
  const auto& store = *approvals.store;
  with_runtime({.events = log.service(), .llm = llm}, [&](Runtime::t& rt) {
    add_ops(rt);
    rt.services.persistence = *approvals.service();
    const std::string key = Runtime::invoke(rt, "ops", "ship")->pause->run_id;
    const auto calls = history->count();
    const auto events = log.events().size();
    // Each row breaks a different rule: FF and FE never occur in UTF-8, C3 opens a two-byte
    // sequence that is not finished, ED A0 80 encodes a surrogate, and infinity has no JSON form.
    // For nested input the error also gives the path, here /env.
    const std::pair<O, std::string> refused[] = {
        {O::Escalated{"\xFF\xFE"}, "target is not valid UTF-8"},
        {O::Rejected{"\xC3"}, "reason is not valid UTF-8"},
        {O::Modified{Json::object({{"env", "\xED\xA0\x80"}})}, "new_input holds text that is not valid UTF-8 (at /env)"},
        {O::Modified{Json(std::numeric_limits<double>::infinity())}, "new_input holds a non-finite number"},
    };
    for (const auto& [outcome, why] : refused) {
      auto r = Runtime::resume_approval(rt, key, outcome, "python");
      EXPECT_EQ(error_text(r.error()), "Invalid_input: resume_approval: approval outcome: " + why);
    }
    // Refusals happen before the delete, so the pause, the number of model calls and the event log
    // must all be as they were.
    EXPECT_TRUE(store.contains(key));
    EXPECT_EQ(history->count(), calls);
    EXPECT_EQ(log.events().size(), events);  // no outcome published

    // The key that was refused four times still works. An escalation also continues the run, which
    // uses up the "done" reply, so the next invoke gets c2.
    ASSERT_TRUE(Runtime::resume_approval(rt, key, O::Escalated{"ops-lead"}, "python"));
    EXPECT_FALSE(store.contains(key));
    EXPECT_EQ(events_of<E::Approval_escalated>(log.events()).size(), 1u);

    // A valid decision whose continued run fails is consumed all the same.
    const std::string second = Runtime::invoke(rt, "ops", "ship again")->pause->run_id;
    auto failed = Runtime::resume_approval(rt, second, O::Approved{}, "python");
    EXPECT_THAT(error_text(failed.error()), HasSubstr("model down"));
    // The pause is deleted before the model is called, and a failing model does not bring it back.
    EXPECT_FALSE(store.contains(second));
  });
}

TEST_F(Approval_test, UnknownAgentAndUndecodableSnapshot) {
  Event_log log;
  Memory_approvals approvals;
  with_runtime({.events = log.service()}, [&](Runtime::t& rt) {
    rt.services.persistence = *approvals.service();
    // The payload has no agent_id, so the agent reads as "unknown" even though "a" was passed when
    // saving. The unusable snapshot does not show in the error, since the agent is looked for
    // first.
    ASSERT_TRUE(rt.services.persistence.save_pending_approval("k1", "a", Json::object({{"conv_snapshot", 3}}),
                                                              Clock::now() + 60));
    auto r = Runtime::resume_approval(rt, "k1", O::Approved{}, "python");
    EXPECT_EQ(error_text(r.error()), "Invalid_input: resume_approval: agent 'unknown' not registered");
    auto missing = events_of<E::Approval_handler_missing>(log.events());
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].agent_id, "unknown");
    // The pause is consumed although no agent could continue it.
    EXPECT_FALSE(rt.services.persistence.load_pending_approval("k1")->has_value());
  });
}

// Of several runtimes or processes resuming one pause, only the one whose
// delete removed it publishes and continues; one that finds it gone answers
// not found, and one whose delete fails leaves the pause for a later try.
TEST_F(Approval_test, OnlyTheCallThatTakesThePauseActsOnIt) {
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"done"}});
  Event_log log;
  Memory_approvals approvals;
  auto& store = *approvals.store;
  // The three answers a delete can give: Won is true, Lost is false because the entry had already
  // gone, and Failed is an error that leaves the entry stored.
  enum class Take { Won, Lost, Failed };
  struct Case {
    Take take;
    const char* agent;
    std::string answer;  // "ok" or the error's text
    std::size_t granted, missing;
    int model_calls;
    bool left_in_place;
  };
  // The inner error is wrapped with its own category in front, which is why "Internal: " appears
  // twice.
  const std::string failed = "Internal: resume_approval: delete_pending_approval failed: Internal: "
                             "delete_pending_approval: BUSY";
  // Every take is tried with a registered and an unregistered agent. Only the first case reaches
  // the model, so a single scripted reply is enough.
  const std::vector<Case> cases{
      {Take::Won, "ops", "ok", 1, 0, 1, false},
      {Take::Lost, "ops", "Invalid_input: resume_approval: pending approval not found or expired (run_id=k1)", 0, 0,
       0, false},
      {Take::Failed, "ops", failed, 0, 0, 0, true},
      {Take::Won, "ghost", "Invalid_input: resume_approval: agent 'ghost' not registered", 0, 1, 0, false},
      {Take::Lost, "ghost", "Invalid_input: resume_approval: pending approval not found or expired (run_id=k4)", 0,
       0, 0, false},
      {Take::Failed, "ghost", failed, 0, 0, 0, true},
  };
  with_runtime({.events = log.service(), .llm = llm}, [&](Runtime::t& rt) {
    add_ops(rt);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      // The index makes the key, and some expected texts contain it: the fifth case, index 4,
      // expects run_id=k4. Inserting or moving a case means changing those texts too.
      const std::string key = "k" + std::to_string(i);
      SCOPED_TRACE(key);
      auto persistence = approvals.service();
      if (c.take == Take::Lost)
        persistence->delete_pending_approval = [&store](const std::string& k) -> Result<bool> {
          // The entry is still there when the pause is loaded and vanishes only at the delete, so
          // the loss can be noticed only from the false result.
          store.erase(k);  // another process's delete came first
          return false;
        };
      if (c.take == Take::Failed)
        persistence->delete_pending_approval = [](const std::string&) -> Result<bool> {
          return std::unexpected(Types::error_category::Internal{"delete_pending_approval: BUSY"});
        };
      rt.services.persistence = *persistence;
      // The pause is written by hand, without a run that paused, which is how it can name the
      // unregistered agent "ghost". The empty conversation is a snapshot that does decode.
      const Json payload = Json::object({{"agent_id", c.agent},
                                         {"tool_name", "deploy"},
                                         {"tool_input", Json::object()},
                                         {"conv_snapshot", Types::conversation_to_json(Types::conversation{})}});
      ASSERT_TRUE(rt.services.persistence.save_pending_approval(key, c.agent, payload, Clock::now() + 60));
      // The log and the history grow across all cases, so each case notes where they stand and
      // checks only what it adds.
      const auto events = log.events();
      const auto calls = history->count();
      auto answered = Runtime::resume_approval(rt, key, O::Approved{}, "python");
      EXPECT_EQ(answered ? "ok" : error_text(answered.error()), c.answer);
      auto published = log.events();
      // Drops the events of earlier cases: if two were logged before, the first two go and only
      // the new ones are counted.
      published.erase(published.begin(), published.begin() + static_cast<std::ptrdiff_t>(events.size()));
      EXPECT_EQ(events_of<E::Approval_granted>(published).size(), c.granted);
      EXPECT_EQ(events_of<E::Approval_handler_missing>(published).size(), c.missing);
      // A call that did not take the pause must publish nothing at all, not merely none of the two
      // kinds counted above.
      if (c.take != Take::Won) {
        EXPECT_TRUE(published.empty());
      }
      EXPECT_EQ(history->count() - calls, c.model_calls);
      EXPECT_EQ(store.contains(key), c.left_in_place);
    }
  });
}

class Parallel_test : public Runtime_test {};

TEST_F(Parallel_test, PoliciesLimitsAndPauses) {
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"hi"}});
  with_runtime({.persistence = database(), .llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a")));
    using P = Runtime::parallel_spec;
    // The first and last specs are valid and the middle two name unknown agents, so successes and
    // failures are mixed.
    std::vector<P> specs = {P{.agent_id = "a", .input = "x"}, P{.agent_id = "ghost"}, P{.agent_id = "ghost2"},
                            P{.agent_id = "a"}};
    // Without a policy argument, failures are collected beside the successes instead of failing
    // the whole call.
    auto go_on = Runtime::invoke_parallel(rt, specs, 1);
    ASSERT_TRUE(go_on.has_value());
    ASSERT_EQ(go_on->successes.size(), 2u);
    EXPECT_EQ(go_on->successes[0].second.dump(), R"({"text":"hi","tool_calls":null})");
    ASSERT_EQ(go_on->failures.size(), 2u);
    EXPECT_EQ(go_on->failures[0].first.agent_id, "ghost");

    // The error is that of the first failed spec in list order, ghost and not ghost2. The history
    // then holds four calls, two valid specs in each of the two runs.
    auto fast = Runtime::invoke_parallel(rt, specs, 2, Types::failure_policy::Fail_fast{});
    EXPECT_EQ(error_text(fast.error()), "Invalid_input: Agent not found: ghost");
    EXPECT_EQ(history->count(), 4);  // every branch ran, also under Fail_fast

    for (std::int64_t bad : {0, -1})
      EXPECT_THAT(error_text(Runtime::invoke_parallel(rt, specs, bad).error()), HasSubstr("parallel_limit"));
    // An empty list succeeds even with limit 0, which is refused when there are specs to run.
    auto none = Runtime::invoke_parallel(rt, {}, 0, Types::failure_policy::Fail_fast{});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->successes.empty() && none->failures.empty() && !none->merged);

    // The merge function receives the outputs of the successful invocations; two succeed here, so
    // it returns 2.
    auto merged = Runtime::invoke_parallel(rt, {specs[0], specs[3]}, 4, Types::failure_policy::Continue_on_failure{},
                                           [](const std::vector<Json>& outs) { return Json(static_cast<int>(outs.size())); });
    EXPECT_EQ(merged->merged, std::optional(Json(2)));
  });
}

TEST_F(Parallel_test, InvocationsTakeTheirTurnsInSpecOrder) {
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"hi"}});
  // The wrapper below captures this pointer by reference, so it is installed once and reports to
  // whichever probe is current. It has to point at a live probe before each invoke_parallel.
  Turn_probe* probe = nullptr;
  // Each invocation's input is its index; the model call tells the probe.
  llm.complete = [&probe, complete = llm.complete](const Types::model_config& m,
                                                    const std::vector<Types::tool_descriptor>& tools,
                                                    const Types::conversation& c) {
    probe->visit(std::stoi(Message::text_of_message(c.messages.back())));
    return complete(m, tools, c);
  };
  with_runtime({.persistence = database(), .llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a")));
    std::vector<Runtime::parallel_spec> specs;
    for (int i = 0; i < 8; ++i) specs.push_back({.agent_id = "a", .input = std::to_string(i)});
    Busy_threads load;
    for (std::int64_t limit : {1, 2}) {
      // A fault in thread ordering may show only now and then, hence the many repetitions, each
      // with a new probe so that no visits carry over.
      for (int rep = 0; rep < 50; ++rep) {
        Turn_probe seen;
        probe = &seen;
        auto r = Runtime::invoke_parallel(rt, specs, limit);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->successes.size(), 8u);
        // Only a limit of 1 fixes the order. With 2, neighbouring invocations may reach the model
        // in either order, so just the upper bounds below are checked.
        if (limit == 1) {
          ASSERT_EQ(seen.order(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "repetition " << rep;
        }
        ASSERT_LE(seen.most(), limit) << "repetition " << rep;
        ASSERT_LE(seen.threads(), static_cast<std::size_t>(limit));
      }
    }
  });
}

TEST_F(Parallel_test, APausedInvocationIsStoredAndAnswersItsKey) {
  auto [llm, history] =
      Mock_provider::create({deploy_call(), deploy_call(), Mock_provider::Text_reply{"rejected, fine"}});
  Event_log log;
  with_runtime({.persistence = database(), .llm = llm}, [&](Runtime::t& rt) {
    add_ops(rt);
    // A paused invocation counts as a success, and its output is a JSON object describing the
    // pause instead of the usual text.
    auto r = Runtime::invoke_parallel(rt, {Runtime::parallel_spec{.agent_id = "ops", .input = "ship"}});
    ASSERT_TRUE(r.has_value());
    const Json& out = r->successes.at(0).second;
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.as_object()) keys.push_back(k);
    // ElementsAre also checks the order, so moving a key in the output fails the test.
    EXPECT_THAT(keys, ElementsAre("status", "run_id", "agent_id", "tool_name", "expires_at"));
    // The run_id in the output must be the key of the stored pause, or the caller could not resume
    // it.
    auto stored = rt.services.persistence.load_pending_approval(out.find("run_id")->as_string());
    ASSERT_TRUE(stored && *stored);
    // A spec's own approval handler applies to that invocation only.
    auto own = Runtime::invoke_parallel(
        rt, {Runtime::parallel_spec{.agent_id = "ops",
                                    .input = "ship",
                                    .approval_handler = Engine::approval_handler::Sync_callback{
                                        [](const Engine::approval_request&) -> O { return O::Rejected{"no"}; }}}});
    ASSERT_TRUE(own.has_value());
    // A rejection given during the run goes back to the model, which answers with the last
    // scripted reply; a rejection through resume_approval ends the run without a model call.
    EXPECT_EQ(own->successes.at(0).second.find("text")->as_string(), "rejected, fine");
  });
}

TEST_F(Runtime_test, TaskOperations) {
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    // Submitting only records the task: its status is Pending, and the agent "a" need not be
    // registered.
    auto id = Runtime::submit_task(rt, Types::task_input::Agent_input{"a", "hi"});
    EXPECT_EQ(Runtime::get_task_status(rt, id), std::optional(Types::task_status::Pending));
    EXPECT_EQ(error_text(Runtime::approve_task(rt, id).error()), "Invalid_input: Task is not waiting for approval");
    // Approval is accepted only in Waiting_input, so the test forces that status. The dereference
    // makes a copy, which has to be written back to take effect.
    auto task = *Types::htbl_get(rt.tasks, Types::Task_id::to_string(id));
    task.status = Types::task_status::Waiting_input;
    Types::htbl_set(rt.tasks, Types::Task_id::to_string(id), task);
    ASSERT_TRUE(Runtime::approve_task(rt, id));
    EXPECT_EQ(Runtime::get_task_status(rt, id), std::optional(Types::task_status::Scheduled));
    ASSERT_TRUE(Runtime::cancel_task(rt, id));
    // The cancelled status is read from the persistence service, which shows that it is saved
    // there and not only changed in rt.tasks.
    EXPECT_EQ((*rt.services.persistence.load_task_state(id))->status, Types::task_status::Cancelled);
    // For an id that was never submitted, asking for the status gives nullopt, while cancelling is
    // an error.
    auto other = Types::Task_id::create();
    EXPECT_EQ(Runtime::get_task_status(rt, other), std::nullopt);
    EXPECT_EQ(error_text(Runtime::cancel_task(rt, other).error()), "Invalid_input: Task not found");
  });
}

}  // namespace
}  // namespace vey::test
