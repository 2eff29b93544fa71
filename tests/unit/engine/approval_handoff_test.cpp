// Tool results that ask for approval or hand the run to another agent.
#include <gtest/gtest.h>

#include "loop_fixtures.hpp"
#include "platform/clock.hpp"
#include "net/http_timeout.hpp"
#include "webhook_receiver.hpp"

namespace vey {
namespace {

using namespace test;
using E = Types::event;
using O = Approval::approval_outcome;
using Strings = std::vector<std::string>;
using test::kSecret;
using test::Receiver;

// The request calls its action "deploy" while the tool is registered as "gate", so the tests can
// tell which of the two names ends up in an event, error or payload.
H approval_needed(std::optional<double> timeout = std::nullopt) {
  return H::Approval_required{"deploy", Json::object({{"env", "prod"}}), "Deploy to prod?", timeout,
                              {"ops", "lead"}};
}

// A registry where "ok" succeeds, "gate" asks for approval (and succeeds
// when run with {"env": "staging"}), and "pass" hands off to "b".
struct Tools {
  Tool_registry registry;
  // Filled on each run of "gate", including the repeated one after a Modified outcome.
  std::vector<Json> gate_inputs;
  explicit Tools(H pass_result = H::Handoff{"b", true, std::nullopt}) {
    registry.replace("ok", [](const Json&, const Cancellation::token&) -> H { return H::Success{Json("fine")}; });
    // The handler captures this, so a Tools object must stay where it was built and outlive the
    // runs that use its registry.
    registry.replace("gate", [this](const Json& in, const Cancellation::token&) -> H {
      gate_inputs.push_back(in);
      // The whole input is compared, so an empty input also asks for approval, with a timeout of
      // 30 seconds.
      if (in == Json::object({{"env", "staging"}})) return H::Success{Json("deployed to staging")};
      return approval_needed(30.0);
    });
    registry.replace("pass", [pass_result](const Json&, const Cancellation::token&) -> H { return pass_result; });
  }
};

// Passing nullopt gives an agent that can't answer approvals at all.
Engine::agent_config gated_agent(std::optional<Engine::approval_handler> handler) {
  auto a = agent("a", {tool("ok"), tool("gate"), tool("pass")});
  a.approval_handler = std::move(handler);
  return a;
}

// Answers each request with the same outcome. When seen is given, requests are recorded through
// the raw pointer, so the vector must outlive the run; null records nothing.
Engine::approval_handler sync(O outcome, std::vector<Engine::approval_request>* seen = nullptr) {
  return Engine::approval_handler::Sync_callback{[outcome, seen](const Engine::approval_request& r) {
    if (seen) seen->push_back(r);
    return outcome;
  }};
}

// Knows a single agent; nullopt for other ids is how a missing hand-off target is simulated. B
// offers fewer tools and has another prompt, so a request shows which agent made it.
std::optional<Engine::agent_config> find_b(const std::string& id) {
  if (id != "b") return std::nullopt;
  auto b = agent("b", {tool("ok")});
  b.system_prompt = Types::stable_prompt("You are B.");
  return b;
}

TEST(Approval, SyncOutcomesBecomeToolMessages) {
  struct Case {
    const char* name;
    O outcome;
    std::string want_message;
    Strings want_events;  // from the approval on
  };
  // Just Modified runs the tool again, with the new input: {"env": "staging"} makes "gate"
  // succeed, and its result becomes the message. Approved doesn't repeat the call; the model is
  // told that approval was granted.
  const Case cases[] = {
      {"approved", O::Approved{}, R"(Tool:{"status":"approved","message":"approval granted for deploy"})",
       {"Approval_granted"}},
      {"timeout", O::Timeout{}, "Tool:approval timed out", {"Approval_timeout"}},
      {"rejected", O::Rejected{"not on a Friday"}, "Tool:not on a Friday", {"Approval_rejected"}},
      {"modified: the tool runs again", O::Modified{Json::object({{"env", "staging"}})},
       "Tool:\"deployed to staging\"", {"Approval_modified", "Tool_invoked", "Tool_completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.script.then(calls_answer({call("c1", "ok"), call("c2", "gate", Json::object({{"env", "prod"}}))}))
        .then(answer("done"));
    Tools tools;
    std::vector<Engine::approval_request> seen;
    auto r = h.run(gated_agent(sync(c.outcome, &seen)), tools.registry);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(transcript(r->conversation),
              (Strings{"System:You are a.", "User:go", "Assistant:", "Tool:\"fine\"", c.want_message,
                       "Assistant:done"}));
    // The outcome's message answers the call that asked for approval, so the model sees c2 as
    // completed.
    EXPECT_EQ(r->conversation.messages[4].tool_call_id, "c2");
    auto names = h.events.names();
    // Skips six events: two for the model call, two for "ok" and two for "gate" before the
    // outcome. The last two belong to the closing model call.
    Strings from_approval(names.begin() + 6, names.end() - 2);
    EXPECT_EQ(from_approval, c.want_events);
    // The request: the batch's conversation and the pending action.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].agent_id, "a");
    // The request itself carries the action's name, while tool_name in the pending action is the
    // registered tool, "gate".
    EXPECT_EQ(seen[0].tool_name, "deploy");
    EXPECT_EQ(seen[0].pending_action, Json::object({{"tool_call_id", "c2"}, {"tool_name", "gate"},
                                                    {"tool_input", Json::object({{"env", "prod"}})},
                                                    {"prompt", "Deploy to prod?"}}));
    // The approver sees the results of the rest of the batch but no message for the waiting call,
    // which has none yet.
    EXPECT_EQ(transcript(seen[0].conversation).back(), "Tool:\"fine\"");
  }
  // The approver is named in the h.events.
  Harness h;
  h.script.then(calls_answer({call("c2", "gate")})).then(answer("done"));
  Tools tools;
  ASSERT_TRUE(h.run(gated_agent(sync(O::Rejected{"no"})), tools.registry));
  EXPECT_EQ(h.events.of<E::Approval_rejected>()[0].approver, "sync_local");
}

TEST(Approval, PendingApprovalRaisesWithItsPayload) {
  // Both handlers leave the decision to someone outside the run. Without network the webhook can't
  // be asked, so it pauses the run in the same way.
  for (auto handler : {Engine::approval_handler(Engine::approval_handler::Pending_approval{}),
                       Engine::approval_handler(Engine::approval_handler::Webhook_approval{"http://127.0.0.1:9/", "k",
                                                                                            5.0})}) {
    Script script;
    script.then(calls_answer({call("c1", "ok"), call("c2", "gate")}));
    Tools tools;
    auto steering = Steering_queue::create();
    // Queued before the run, to check that the paused conversation includes steering messages and
    // doesn't lose them.
    steering->enqueue("steer");
    Engine::run_options options;
    options.run_id = "run-7";
    options.steering_queue = steering;  // network absent: the webhook waits too
    // Taken before the run, so that the expiry can be bracketed between two clock readings.
    const double before = Clock::now();
    try {
      (void)run(options, gated_agent(handler), "go", script, tools.registry);
      // Reached if the run returns normally; without this the test would pass with no check made.
      ADD_FAILURE() << "no pause";
    } catch (const Engine::Approval_pending& p) {
      const auto& info = p.pending();
      EXPECT_EQ(info.run_id, "run-7");
      EXPECT_EQ(info.agent_id, "a");
      EXPECT_EQ(info.tool_name, "deploy");
      // The input comes from the approval request, not from the call, which was made without
      // arguments.
      EXPECT_EQ(info.tool_input, Json::object({{"env", "prod"}}));
      // There is no reply to c2 yet: it has to be added when the run is resumed with a decision.
      EXPECT_EQ(transcript(info.conversation),
                (Strings{"System:You are a.", "User:go", "Assistant:", "Tool:\"fine\"", "User:steer"}));
      // Here tool_name is the action, "deploy", unlike the pending action given to a synchronous
      // handler, which names "gate". The roles are passed along as well.
      EXPECT_EQ(info.payload, Json::object({{"tool_call_id", "c2"},
                                            {"tool_name", "deploy"},
                                            {"tool_input", Json::object({{"env", "prod"}})},
                                            {"prompt", "Deploy to prod?"},
                                            {"allowed_roles", Json::array({"ops", "lead"})}}));
      // The result's own timeout, not the webhook's.
      EXPECT_GE(info.expires_at, before + 30.0);
      // Expiry is the time of the request plus 30, so it lies between before + 30 and now + 30.
      // The webhook's 5 seconds would fall short of the lower bound. The small margin allows for
      // rounding.
      EXPECT_LT(info.expires_at, Clock::now() + 30.0 + 1e-6);
      EXPECT_STREQ(p.what(), "approval pending for tool deploy");
    }
  }
}

TEST(Approval, ProtocolFailures) {
  struct Case {
    const char* name;
    std::vector<Types::tool_call> calls;
    std::optional<Engine::approval_handler> handler;
    bool enable_handoff;
    Types::error_category want;
  };
  // The cases also fix which error wins: two hand-offs are reported as such even though hand-offs
  // are disabled, and the mixed batch has them enabled so that the mix itself is the cause.
  const Case cases[] = {
      {"no handler", {call("c1", "gate")}, std::nullopt, false,
       error_category::Internal{"Approval_handler_missing for agent a on tool deploy"}},
      {"two approvals", {call("c1", "gate"), call("c2", "gate")}, sync(O::Approved{}), false,
       error_category::Invalid_input{"Multiple approvals in one tool batch not supported in v0.8.0"}},
      {"two hand-offs, hand-offs disabled", {call("c1", "pass"), call("c2", "pass")}, std::nullopt, false,
       error_category::Invalid_input{"Multiple handoffs in one tool batch"}},
      {"hand-offs disabled", {call("c1", "pass")}, std::nullopt, false,
       error_category::Invalid_input{"Tool returned Handoff but enable_handoff=false"}},
      {"hand-off with approval", {call("c1", "pass"), call("c2", "gate")}, sync(O::Approved{}), true,
       error_category::Invalid_input{"Cannot mix Handoff and Approval_required in same batch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.script.then(calls_answer(c.calls));
    Tools tools;
    h.options.enable_handoff = c.enable_handoff;
    // The target can be found, so none of these failures comes from the lookup.
    h.options.find_agent = find_b;
    auto r = h.run(gated_agent(c.handler), tools.registry);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, c.want);
    // The run stops at the first batch; the model is not asked to correct it.
    EXPECT_EQ(h.script.calls(), 1u);
  }
}

TEST(Approval, MissingHandlerIsReported) {
  Harness h;
  h.script.then(calls_answer({call("c1", "gate")}));
  Tools tools;
  (void)h.run(gated_agent(std::nullopt), tools.registry);
  // The missing handler is published as an event in addition to the error that ends the run, so a
  // host that just listens to events learns of it too.
  auto missing = h.events.of<E::Approval_handler_missing>();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].agent_id, "a");
  EXPECT_EQ(missing[0].tool_name, "deploy");
}

TEST(Handoff, CarriedConversationContinuesUnderTheTarget) {
  Harness h;
  // The hand-off call has a UUID as its id because the hand-off event takes its task id from it,
  // which is checked at the end.
  h.script.then(calls_answer({call("c1", "ok"), call("12345678-1234-4234-8234-123456789abc", "pass")}))
      .then(calls_answer({call("c3", "ok")}))
      .then(answer("B is done"));
  Tools tools;
  h.options.enable_handoff = true;
  h.options.find_agent = find_b;
  auto r = h.run(gated_agent(std::nullopt), tools.registry);
  ASSERT_TRUE(r.has_value());
  // The target's prompt, the earlier messages, and the hand-off call answered.
  EXPECT_EQ(transcript(h.script.requests()[1]),
            (Strings{"System:You are B.", "User:go", "Assistant:", "Tool:\"fine\"", "Tool:<handoff>"}));
  // The hand-off call needs a reply like other calls, or B's first request would hold a call
  // without a result. "<handoff>" fills that place.
  EXPECT_EQ(h.script.requests()[1].messages[4].tool_call_id, "12345678-1234-4234-8234-123456789abc");
  // The target's tools are the ones offered from then on.
  EXPECT_EQ(h.script.tool_names_sent()[0], (Strings{"ok", "gate", "pass"}));
  // The request after the hand-off has B's single tool, so "gate" and "pass" are no longer
  // offered.
  EXPECT_EQ(h.script.tool_names_sent()[1], (Strings{"ok"}));
  auto handoff = h.events.of<E::Agent_handoff>();
  ASSERT_EQ(handoff.size(), 1u);
  EXPECT_EQ(handoff[0].from_agent, "a");
  EXPECT_EQ(handoff[0].to_agent, "b");
  EXPECT_EQ(Types::Task_id::to_string(handoff[0].task_id), "12345678-1234-4234-8234-123456789abc");
}

TEST(Handoff, FreshConversationNeedsATask) {
  for (std::optional<std::string> task : {std::optional<std::string>("write the summary"), std::optional<std::string>()}) {
    Script script;
    script.then(calls_answer({call("c1", "pass")})).then(answer("B is done"));
    // carry_context is false, so B gets nothing but the task; in the second round there is no task
    // either.
    Tools tools(H::Handoff{"b", false, task});
    Engine::run_options options;
    options.enable_handoff = true;
    options.find_agent = find_b;
    auto r = run(options, gated_agent(std::nullopt), "go", script, tools.registry);
    if (task) {
      ASSERT_TRUE(r.has_value());
      // Nothing of the first conversation is left, not even the user's "go".
      EXPECT_EQ(transcript(script.requests()[1]), (Strings{"System:You are B.", "User:write the summary"}));
      EXPECT_TRUE(script.requests()[1].metadata.empty());
    } else {
      ASSERT_FALSE(r.has_value());
      // The target exists and hand-offs are enabled, so the missing task alone ends the run. An
      // empty conversation would give B nothing to work on.
      EXPECT_EQ(r.error().error,
                error_category(error_category::Invalid_input{"Handoff with carry_context=false requires a task"}));
    }
  }
}

TEST(Handoff, EscalationHandsOverEvenWhenHandOffsAreDisabled) {
  for (const char* target : {"b", "nobody"}) {
    Harness h;
    h.script.then(calls_answer({call("c1", "gate")})).then(answer("B decides"));
    Tools tools;
    h.options.find_agent = find_b;
    // The hand-off comes from the approver's outcome, not from a tool, and so doesn't depend on
    // enable_handoff.
    auto r = h.run(gated_agent(sync(O::Escalated{target})), tools.registry);
    // Published before the target is known to exist, so it is there for "nobody" too.
    EXPECT_EQ(h.events.of<E::Approval_escalated>().at(0).target, target);
    if (std::string(target) == "b") {
      ASSERT_TRUE(r.has_value());
      // From here it works like a hand-off with carried context: the call waiting for approval is
      // answered with "<handoff>" and B continues under its own prompt.
      EXPECT_EQ(transcript(h.script.requests()[1]), (Strings{"System:You are B.", "User:go", "Assistant:", "Tool:<handoff>"}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().error, error_category(error_category::Invalid_input{"Handoff target not found: nobody"}));
    }
  }
}

TEST(Approval, WebhookOutcomesWithNetwork) {
  Http_timeout::set_clock();
  struct Case {
    std::string body;
    std::string want_message;
  };
  // The body is JSON, so the quotes belong to the answer. A timeout reported by the webhook has
  // its own wording, unlike the synchronous "approval timed out".
  const Case cases[] = {
      {"\"Approved\"", R"(Tool:{"status":"approved","message":"approval granted for deploy"})"},
      {"\"Timeout\"", "Tool:webhook approval timed out"},
  };
  for (const auto& c : cases) {
    // The receiver has to be up before the run, since its url goes into the handler.
    Receiver approver(200, c.body);
    Harness h;
    h.script.then(calls_answer({call("c1", "gate")})).then(answer("done"));
    Tools tools;
    // Without this the webhook isn't called and the run pauses with Approval_pending instead.
    h.options.network = true;
    auto r = h.run(gated_agent(Engine::approval_handler::Webhook_approval{approver.url(), kSecret, 5.0}), tools.registry);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(transcript(r->conversation)[3], c.want_message);
    // Checked in the approved case; the timeout case publishes no Approval_granted.
    if (auto granted = h.events.of<E::Approval_granted>(); !granted.empty()) {
      EXPECT_EQ(granted[0].approver, "webhook");
    }
  }
}

}  // namespace
}  // namespace vey
