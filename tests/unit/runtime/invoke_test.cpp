// Invocation: provider fallback, approval pauses, skills and overrides, the
// events a run leaves in the database, forked and cancelled runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "core/types/message.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "unit/runtime/runtime_fixture.hpp"

namespace vey::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using E = Types::event;

// Flattens the log into (from, to) pairs in the order the events were logged, so that a test can
// compare a whole chain of hops in one expression. An empty result means that no fallback was
// attempted.
std::vector<std::pair<std::string, std::string>> fallbacks(const Event_log& log) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : events_of<E::Provider_fallback_attempted>(log.events()))
    out.emplace_back(e.from_provider, e.to_provider);
  return out;
}

// Runs the same three providers once per error category: the default and "a" both fail with that
// category, "b" answers. Timeout, rate limit and external failure must walk the chain to "b"; the
// other three must come back to the caller from the first provider.
TEST_F(Runtime_test, FallbackMovesOnOnlyAfterTimeoutRateLimitOrExternalFailure) {
  struct Case {
    const char* name;
    error_category error;
    bool falls_back;
  };
  const Case cases[] = {
      {"timeout", error_category::Timeout{}, true},
      {"rate limited", error_category::Rate_limited{}, true},
      {"external failure", error_category::External_failure{"502"}, true},
      {"internal", error_category::Internal{"bug"}, false},
      {"invalid input", error_category::Invalid_input{"bad"}, false},
      {"permission denied", error_category::Permission_denied{"no"}, false},
  };
  for (const auto& c : cases) {
    // Services, log and runtime are built anew for each case, because the checks below compare
    // absolute call counts and the full list of events.
    failing_service first(c.error), second(c.error);
    auto [last, history] = Mock_provider::create({Mock_provider::Text_reply{"from b"}});
    Event_log log;
    with_runtime({.events = log.service(), .llm = first.service}, [&](Runtime::t& rt) {
      ASSERT_TRUE(Runtime::register_llm_provider(rt, "a", second.service));
      ASSERT_TRUE(Runtime::register_llm_provider(rt, "b", last));
      // The registry's default goes first, whatever the policy's order.
      Runtime::set_fallback_policy(rt, Types::fallback_policy::Ordered{{"a", "default", "b"}});
      ASSERT_TRUE(Runtime::register_agent(rt, agent("x")));
      // With a category that falls back the path is default, "a", "b". The policy lists "default"
      // second, yet that provider must not be tried again after its first failure, hence exactly
      // one call to it in both branches.
      auto r = Runtime::invoke(rt, "x", "hi");
      EXPECT_EQ(*first.calls, 1) << c.name;
      if (c.falls_back) {
        EXPECT_EQ(text_of(r), "from b") << c.name;
        EXPECT_EQ(*second.calls, 1) << c.name;
        // Two hops for three providers: each event names the provider that just failed and the one
        // to be tried next.
        EXPECT_THAT(fallbacks(log), ElementsAre(std::pair{"default", "a"}, std::pair{"a", "b"})) << c.name;
        // Failed attempts count as well: default, "a" and "b" give 3. Health reports the last
        // attempt, so the two earlier failures no longer show once "b" has answered.
        EXPECT_EQ(llm_count(rt), 3) << c.name;
        EXPECT_EQ(Runtime::health(rt).last_llm_call_status,
                  Types::llm_call_status{Types::llm_call_status::Success{}});
      } else {
        ASSERT_FALSE(r.has_value()) << c.name;
        // The provider's own error reaches the caller unchanged, and health keeps the same error
        // since no later attempt replaces it.
        EXPECT_EQ(r.error().error, c.error) << c.name;
        EXPECT_EQ(*second.calls, 0) << c.name;
        EXPECT_TRUE(fallbacks(log).empty()) << c.name;
        EXPECT_EQ(llm_count(rt), 1) << c.name;
        EXPECT_EQ(Runtime::health(rt).last_llm_call_status,
                  Types::llm_call_status{Types::llm_call_status::Error{c.error}});
      }
    });
  }
}

// Covers the ends of the fallback chain: a policy without backups, an id nobody registered
// followed by a good one, and a list made of unregistered ids alone. The default provider times
// out in each case, so what differs is the policy.
TEST_F(Runtime_test, FallbackWithoutBackupsAndWithUnregisteredIds) {
  struct Case {
    const char* name;
    Types::fallback_policy policy;
    // The expected hops. The event is logged for the first candidate before it is known whether
    // that id is registered, so "ghost" appears as a target although no such provider exists.
    // Passing over it to the next id adds no second event.
    std::vector<std::pair<std::string, std::string>> events;
    std::optional<std::string> answer;  // absent: the failure below
    error_category failure;
    // The number of LLM calls the runtime has to count. With {"ghost", "b"} it is 2, the default
    // and "b", as the skipped id adds nothing. With unregistered ids alone it is also 2: the
    // timeout, then the final failure to find a provider.
    std::int64_t recorded;
  };
  const Case cases[] = {
      {"no fallback", Types::fallback_policy::No_fallback{}, {}, std::nullopt, error_category::Timeout{}, 1},
      {"unregistered id skipped without an event", Types::fallback_policy::Ordered{{"ghost", "b"}},
       {{"default", "ghost"}}, "from b", {}, 2},
      {"only unregistered ids left", Types::fallback_policy::Tagged{"ghost", "ghost2"},
       {{"default", "ghost"}}, std::nullopt,
       error_category::Invalid_input{"No default LLM provider configured."}, 2},
  };
  for (const auto& c : cases) {
    failing_service first(error_category::Timeout{});
    auto [b, history] = Mock_provider::create({Mock_provider::Text_reply{"from b"}});
    Event_log log;
    with_runtime({.events = log.service(), .llm = first.service}, [&](Runtime::t& rt) {
      // "b" is registered in each case but may be used only where the policy names it. Without a
      // fallback, or with the two ghost ids, its reply must not turn up.
      ASSERT_TRUE(Runtime::register_llm_provider(rt, "b", b));
      Runtime::set_fallback_policy(rt, c.policy);
      ASSERT_TRUE(Runtime::register_agent(rt, agent("x")));
      auto r = Runtime::invoke(rt, "x", "hi");
      if (c.answer) {
        EXPECT_EQ(text_of(r), *c.answer) << c.name;
      } else {
        ASSERT_FALSE(r.has_value()) << c.name;
        // When the ids run out, the caller sees the error about the missing provider and not the
        // timeout that started the fallback.
        EXPECT_EQ(r.error().error, c.failure) << c.name;
      }
      EXPECT_EQ(fallbacks(log), c.events) << c.name;
      EXPECT_EQ(llm_count(rt), c.recorded) << c.name;
    });
  }
}

// The agent is looked up before anything else happens to the run: the error carries an empty
// conversation, the provider's history stays at zero and health still says that no model was
// called.
TEST_F(Runtime_test, UnknownAgentFailsBeforeAnyModelCall) {
  auto [llm, history] = Mock_provider::create({});
  with_runtime({.llm = llm}, [&](Runtime::t& rt) {
    auto r = Runtime::invoke(rt, "ghost", "hi");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, error_category{error_category::Invalid_input{"Agent not found: ghost"}});
    EXPECT_TRUE(r.error().conversation.messages.empty());
    EXPECT_EQ(history->count(), 0);
    EXPECT_EQ(Runtime::health(rt).last_llm_call_status,
              Types::llm_call_status{Types::llm_call_status::Never_called{}});
  });
}

TEST_F(Runtime_test, InvocationKeepsTheConversationAndCreatesTheSession) {
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"hello"}});
  with_runtime({.llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a")));
    // A new runtime has no session id; the first invocation creates it. Code that needs the id
    // must therefore read it after a run or ask for it through get_session_id.
    EXPECT_FALSE(rt.session_id.get().has_value());
    auto r = Runtime::invoke(rt, "a", "hi");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->pause.has_value());
    EXPECT_TRUE(rt.session_id.get().has_value());
    EXPECT_EQ(Runtime::get(rt), r->conversation);
    // Clears what the first run stored. Otherwise its conversation would still be there after the
    // second run, and the last check could not show that keep_conversation = false leaves the slot
    // alone.
    Runtime::set(rt, std::nullopt);
    ASSERT_TRUE(Runtime::invoke(rt, "a", "again", {.keep_conversation = false}));
    EXPECT_FALSE(Runtime::get(rt).has_value());
  });
}

// A tool whose every call waits for a decision made later.
Types::tool_descriptor approval_tool() { return tool("deploy", "deploys"); }

// Stands in for a tool that can't finish by itself: it hands its input back unchanged with a
// prompt and a lifetime of 60 seconds, from which the pause's expiry is worked out.
tool_handler asks_approval() {
  return [](const Json& input, const Cancellation::token&) -> H {
    return H::Approval_required{"deploy", input, "Deploy now?", 60.0, {}};
  };
}

// Follows one approval from the model's tool call to the database. The handler's Approval_required
// meets an agent with Pending_approval, so the invocation succeeds with a pause instead of
// waiting, and the stored payload is found again under the pause's run id.
TEST_F(Runtime_test, ApprovalPauseStoresThePayloadAndAnswersTheRunId) {
  auto [llm, history] = Mock_provider::create(
      {Mock_provider::Tool_calls_reply{std::nullopt, {call("c1", "deploy", Json::object({{"env", "prod"}}))}}});
  // Declared outside the callback because the stored events are read after the runtime has closed.
  std::string session;
  with_runtime({.persistence = database(), .llm = llm}, [&](Runtime::t& rt) {
    auto a = agent("ops", {approval_tool()});
    a.approval_handler = Engine::approval_handler::Pending_approval{};
    ASSERT_TRUE(Runtime::register_agent(rt, a));
    ASSERT_TRUE(Runtime::register_tool(rt, "deploy", "deploys", Json::object({{"type", "object"}}), asks_approval()));
    // Taken before the run, so the invocation has to keep this id: the events are looked up under
    // it at the end.
    session = Runtime::get_session_id(rt);

    const double before = Clock::now();
    auto r = Runtime::invoke(rt, "ops", "ship it");
    ASSERT_TRUE(r.has_value()) << error_text(r.error().error);
    ASSERT_TRUE(r->pause.has_value());
    const auto& pause = *r->pause;
    EXPECT_EQ(pause.agent_id, "ops");
    EXPECT_EQ(pause.tool_name, "deploy");
    // The expiry is the time of the pause plus the handler's 60 seconds. The pause happens a
    // little after `before` was read, so the check allows 5 seconds either way.
    EXPECT_NEAR(pause.expires_at, before + 60.0, 5.0);
    // The text must carry the run id, since a host showing just the response needs it to name the
    // pending decision. The expiry is printed without decimals, so 1060.4 would read 1060.
    EXPECT_EQ(*r->response.text,
              fmt::format("Approval required for tool deploy \u2014 awaiting decision (run_id={}, expires_at={:.0f})",
                          pause.run_id, pause.expires_at));
    // The response is made by the runtime and not taken from the model: usage is zero although a
    // model call did succeed, as the health check below confirms.
    EXPECT_EQ(r->response.finish_reason, Types::finish_reason::Stop);
    EXPECT_EQ(r->response.usage, Types::usage_stats{});
    EXPECT_EQ(r->response.model, "m");
    EXPECT_EQ(Runtime::get(rt), r->conversation);

    auto stored = rt.services.persistence.load_pending_approval(pause.run_id);
    // Two levels to unwrap: the outer result tells whether loading worked, the inner optional
    // whether a payload exists under that id.
    ASSERT_TRUE(stored && *stored);
    const Json& payload = **stored;
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.as_object()) keys.push_back(k);
    // Compares names and order, so a key that is added, renamed or moved in the payload fails
    // here.
    EXPECT_THAT(keys, ElementsAre("persist_id", "runtime_run_id", "agent_id", "tool_name", "tool_input",
                                  "conv_snapshot", "engine_pending_payload", "expires_at", "created_at"));
    // Two ids that are easy to mix up: persist_id belongs to this one pause and is the key for
    // loading it, runtime_run_id belongs to the runtime.
    EXPECT_EQ(payload.find("persist_id")->as_string(), pause.run_id);
    EXPECT_EQ(payload.find("runtime_run_id")->as_string(), rt.runtime_run_id);
    EXPECT_EQ(*payload.find("tool_input"), Json::object({{"env", "prod"}}));
    // The snapshot equals the conversation handed to the caller, so the two views of the paused
    // run can't drift apart.
    EXPECT_EQ(*payload.find("conv_snapshot"), Types::conversation_to_json(r->conversation));
    EXPECT_EQ(payload.find("engine_pending_payload")->find("prompt")->as_string(), "Deploy now?");
    EXPECT_EQ(Runtime::health(rt).last_llm_call_status, Types::llm_call_status{Types::llm_call_status::Success{}});
  });
  auto requested = events_of<E::Approval_requested>(stored_events(session));
  ASSERT_EQ(requested.size(), 1u);
  // The event carries a prompt worded by the runtime. The tool's own question, "Deploy now?", is
  // kept in engine_pending_payload instead.
  EXPECT_EQ(requested[0].prompt, "Approval required for tool deploy on agent ops");
}

// A store that can't save the approval must not cost the caller the pause: the invocation still
// succeeds with it, and the failure goes to the log.
TEST_F(Runtime_test, ApprovalPauseSurvivesAFailingStore) {
  Error_lines errors;
  auto [llm, history] =
      Mock_provider::create({Mock_provider::Tool_calls_reply{std::nullopt, {call("c1", "deploy")}}});
  // Copies the no-op service and replaces one function, so that saving the approval is the single
  // operation that fails.
  auto p = std::make_shared<persistence_service>(*Runtime::noop_persistence());
  p->save_pending_approval = [](const auto&, const auto&, const auto&, double) -> Result<void> {
    return std::unexpected(error_category::Internal{"disk full"});
  };
  with_runtime({.persistence = p, .llm = llm}, [&](Runtime::t& rt) {
    auto a = agent("ops", {approval_tool()});
    a.approval_handler = Engine::approval_handler::Pending_approval{};
    ASSERT_TRUE(Runtime::register_agent(rt, a));
    ASSERT_TRUE(Runtime::register_tool(rt, "deploy", "d", Json::object(), asks_approval()));
    auto r = Runtime::invoke(rt, "ops", "go");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->pause.has_value());
  });
  auto logged = errors.lines();
  ASSERT_FALSE(logged.empty());
  // The run id is generated, so the pattern leaves it open; agent, tool and cause are fixed. The
  // line has to be the first one logged.
  EXPECT_THAT(logged.front(), MatchesRegex(R"(\[invoke\] save_pending_approval failed \(run_id=.* agent=ops )"
                                           R"(tool=deploy\): Internal: disk full)"));
}

// One skill changes three things in the request: its prompt becomes the first message, its filter
// reduces the agent's two tools to "read", and the override replaces that tool's description. The
// second invocation shows that activation is decided anew for each run.
TEST_F(Runtime_test, SkillsShapeThePromptAndToolsOfTheRun) {
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"ok"}});
  Event_log log;
  with_runtime({.events = log.service(), .llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a", {tool("read"), tool("write")})));
    auto reviewer = Runtime::make_skill("reviewer", "reviews", Types::skill_prompt_zone::Stable_prompt{"You review."},
                                        Skills::tool_filter::Only{{"read"}},
                                        Skills::skill_trigger::Keyword{{"review"}, true});
    ASSERT_TRUE(Runtime::register_skill(rt, *reviewer));
    // Two overrides for the same tool: the first one counts, as the description check below shows.
    Runtime::set_tool_description_overrides(rt, {{"read", "reads files"}, {"read", "ignored"}});

    ASSERT_TRUE(Runtime::invoke(rt, "a", "please review this"));
    auto sent = Mock_provider::last_complete_call(*history);
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sent->tools.size(), 1u);
    EXPECT_EQ(sent->tools[0].name, "read");
    EXPECT_EQ(sent->tools[0].description, "reads files");
    EXPECT_EQ(Message::text_of_message(sent->conversation.messages.front()), "You review.");
    EXPECT_EQ(events_of<E::Skill_activated>(log.events()).size(), 1u);
    auto invalidated = events_of<E::Cache_invalidated_by_skill>(log.events());
    ASSERT_EQ(invalidated.size(), 1u);
    // The 2 and 1 match the agent's two tools and the single one that was sent.
    EXPECT_EQ(invalidated[0], (E::Cache_invalidated_by_skill{"reviewer", 2, 1, 100}));

    // Without the keyword nothing applies and nothing is reported.
    ASSERT_TRUE(Runtime::invoke(rt, "a", "hello"));
    EXPECT_EQ(Mock_provider::last_complete_call(*history)->tools.size(), 2u);
    EXPECT_EQ(events_of<E::Skill_activated>(log.events()).size(), 1u);
  });
}

// One skill activates by itself, the other because the caller names it. Their effects add up: the
// first removes "write" and has no prompt, the second brings the prompt and leaves the tools
// alone.
TEST_F(Runtime_test, SeveralActiveSkillsReportAComposite) {
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"ok"}});
  Event_log log;
  with_runtime({.events = log.service(), .llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a", {tool("read"), tool("write")})));
    auto narrow = Runtime::make_skill("n", "narrow", std::nullopt, Skills::tool_filter::Except{{"write"}},
                                      Skills::skill_trigger::Auto{});
    auto manual = Runtime::make_skill("m", "manual", Types::skill_prompt_zone::Volatile_prompt{"V"},
                                      Skills::tool_filter::All_tools{}, Skills::skill_trigger::Manual{});
    ASSERT_TRUE(Runtime::register_skill(rt, *narrow));
    ASSERT_TRUE(Runtime::register_skill(rt, *manual));
    ASSERT_TRUE(Runtime::invoke(rt, "a", "hi", {.user_activated_skills = std::vector<std::string>{"m"}}));
    auto invalidated = events_of<E::Cache_invalidated_by_skill>(log.events());
    ASSERT_EQ(invalidated.size(), 1u);
    // With more than one active skill there is still a single event, and its name gives their
    // number, "composite:2", in place of a skill's name. All_tools does not bring "write" back, so
    // the tools go from 2 to 1.
    EXPECT_EQ(invalidated[0], (E::Cache_invalidated_by_skill{"composite:2", 2, 1, 100}));
    EXPECT_EQ(Message::text_of_message(Mock_provider::last_complete_call(*history)->conversation.messages.front()),
              "V");
  });
}

// The script makes two model calls: the first asks for the tool, the second answers once the
// tool's result is in. That gives two requests, two responses and one tool call in the stored
// events.
TEST_F(Runtime_test, TheEventsOfARunReachTheDatabaseByClose) {
  auto [llm, history] = Mock_provider::create(
      {Mock_provider::Tool_calls_reply{std::nullopt, {call("c1", "lookup")}}, Mock_provider::Text_reply{"done"}});
  std::string session;
  with_runtime({.persistence = database(), .llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a", {tool("lookup")})));
    ASSERT_TRUE(Runtime::register_tool(rt, "lookup", "d", Json::object({{"type", "object"}}), answering(42)));
    auto r = Runtime::invoke(rt, "a", "find it", {.save_conversation = true});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text_of(r), "done");
    // Copied while the runtime still exists, and after the run, because the invocation is what
    // creates the id.
    session = *rt.session_id.get();
  });
  // Read after with_runtime has returned: closing is the point by which the events must have been
  // written.
  auto stored = stored_events(session);
  EXPECT_EQ(events_of<E::Llm_request_sent>(stored).size(), 2u);
  EXPECT_EQ(events_of<E::Llm_response_received>(stored).size(), 2u);
  ASSERT_EQ(events_of<E::Tool_invoked>(stored).size(), 1u);
  EXPECT_EQ(events_of<E::Tool_completed>(stored).size(), 1u);

  // The saved conversation is there too.
  auto db = Sqlite_persistence::create(db_path_);
  ASSERT_TRUE(db.has_value());
  auto conversation = (*db)->load_conversation(session);
  ASSERT_TRUE(conversation && *conversation);
  EXPECT_EQ(Message::text_of_message((*conversation)->messages.back()), "done");
}

TEST_F(Runtime_test, StreamedInvocationHandsEveryChunkOverAndStopsOnTheHostsRequest) {
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"streamed"}});
  with_runtime({.llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a")));
    std::string text;
    // Chunks are a variant, and the callback collects the text deltas alone. Joined together they
    // must equal the text of the final response.
    auto r = Runtime::invoke(rt, "a", "hi", {.on_chunk = [&](const Types::llm_response_chunk& c) {
                                               if (auto d = std::get_if<Types::llm_response_chunk::Text_delta>(&c))
                                                 text += d->text;
                                             }});
    EXPECT_EQ(text_of(r), "streamed");
    EXPECT_EQ(text, "streamed");
    // An exception thrown by the callback leaves invoke as it is and is not turned into an error
    // result, so a host that stops a stream has to catch it.
    EXPECT_THROW(Runtime::invoke(rt, "a", "hi", {.on_chunk = [](const auto&) { throw Stream_cancelled(); }}),
                 Stream_cancelled);
  });
}

TEST_F(Runtime_test, AFlaggedTokenCancelsTheRun) {
  auto [llm, history] = Mock_provider::create({});
  with_runtime({.llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a")));
    Scope::run([&](Scope& s) {
      auto token = Cancellation::create_token(s);
      // The token is flagged before the run starts. Invoke must throw Cancelled, not return an
      // error, and must do so before the provider is reached.
      Cancellation::request_cancel(token);
      EXPECT_THROW(Runtime::invoke(rt, "a", "hi", {.cancel = token}), Cancelled);
    });
    EXPECT_EQ(history->count(), 0);
  });
}

TEST_F(Runtime_test, ForkedInvocationsRunInTheirOwnScopes) {
  Mock_provider::options slowly;
  // Keeps each model call busy for a moment, so that the forked runs can overlap and the later
  // cancel has a run to interrupt.
  slowly.delay = 0.05;
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"async"}}, slowly);
  with_runtime({.llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a")));
    auto one = Runtime::invoke_async(rt, "a", "1");
    auto two = Runtime::invoke_async(rt, "a", "2");
    auto r1 = invoke_handle_await(one);
    auto r2 = invoke_handle_await(two);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(*r1->response.text, "async");
    // Asked after the await, when the run is known to have ended. Both runs are counted by the one
    // runtime they share.
    EXPECT_EQ(invoke_handle_status(one), invoke_status::Done);
    EXPECT_EQ(llm_count(rt), 2);

    auto slow = Runtime::invoke_async(rt, "a", "3");
    invoke_handle_cancel(slow);
    auto r3 = invoke_handle_await(slow);
    EXPECT_EQ(invoke_handle_status(slow), invoke_status::Cancelled);
    // The cancel races with the run, so a result may still arrive. Either outcome is accepted, but
    // the status must be Cancelled, and an error, if there is one, must be Timeout.
    if (!r3) {
      EXPECT_EQ(r3.error().error, error_category{error_category::Timeout{}});
    }
  });
}

}  // namespace
}  // namespace vey::test
