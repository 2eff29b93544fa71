// Creation and close, agents and tools, metrics and health.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "core/engine/validation.hpp"
#include "tools/jsonschema.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "unit/runtime/runtime_fixture.hpp"

namespace vey::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Creation and close

TEST_F(Runtime_test, CreateWithoutPersistenceUsesTheGivenEventService) {
  // Declared before the runtimes because the service's functions hold a pointer to the log, which
  // must outlive them.
  Event_log log;
  // Leaving persistence unset and passing the runtime's own no-op must give the same result, so
  // both go through the same checks.
  for (bool explicit_noop : {false, true}) {
    Runtime::create_options o;
    o.events = log.service();
    if (explicit_noop) o.persistence = Runtime::noop_persistence();
    with_runtime(std::move(o), [&](Runtime::t& rt) {
      EXPECT_EQ(rt.event_bus, nullptr);
      EXPECT_EQ(rt.persistence_writer, nullptr);
      // With no bus in between, the event has to reach the given event service directly.
      Runtime::publish_event(rt, Types::event::Skill_activated{"s"});
    });
  }
  // One event from each of the two runs. Filtering by type keeps other events the runtime may
  // publish out of the count.
  EXPECT_EQ(events_of<Types::event::Skill_activated>(log.events()).size(), 2u);
}

TEST_F(Runtime_test, CreateWithAnyOtherPersistenceMakesBusAndWriter) {
  // A persistence that stores nothing but is not the runtime's own no-op.
  auto quiet = std::make_shared<const persistence_service>(*Runtime::noop_persistence());
  // The copy has the same functions as the no-op but is a separate object, and that alone is
  // enough to get a bus and a writer.
  with_runtime({.persistence = quiet}, [&](Runtime::t& rt) {
    EXPECT_NE(rt.event_bus, nullptr);
    EXPECT_NE(rt.persistence_writer, nullptr);
  });
}

TEST_F(Runtime_test, CreateRefusesAnInvalidConfigurationUnchanged) {
  auto c = config();
  // The only field changed from a valid configuration, so the refusal can have no other cause.
  c.event_bus.buffer_capacity = 0;
  // with_runtime is no use here: it builds its own configuration and asserts that creation
  // succeeds.
  Scope::run([&](Scope& root) {
    auto rt = Runtime::create(root, c);
    ASSERT_FALSE(rt.has_value());
    // The expected error comes from the validator itself, so the test requires create to pass that
    // error on as it is, without fixing its wording.
    auto expected = Validation::validate_runtime_config_result(c);
    ASSERT_FALSE(expected.has_value());
    EXPECT_EQ(rt.error(), expected.error());
  });
}

TEST_F(Runtime_test, CreateRegistersTheModelServiceAsDefault) {
  with_runtime({}, [&](Runtime::t& rt) {
    EXPECT_EQ(Runtime::get_default_provider_id(rt), "default");
    EXPECT_THAT(Runtime::list_llm_providers(rt), ElementsAre("default"));
    // With no workspace given, the runtime takes the current directory as its root.
    EXPECT_EQ(rt.workspace.roots.front(), Workspace::of_cwd().roots.front());
    EXPECT_EQ(rt.task_semaphore->available(), 10u);
    // Never configured: every call answers the stand-by error.
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a")));
    auto r = Runtime::invoke(rt, "a", "hi");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, error_category{error_category::Internal{"LLM not initialized"}});
  });
}

TEST_F(Runtime_test, CloseFlushesEveryAcceptedEventAndClosesServices) {
  auto [llm, history] = Mock_provider::create({});
  auto [embedder, embeds] = Mock_provider::mock_embed_service();
  int embed_closed = 0, memory_closed = 0;
  // The close functions must be replaced before the options are built, as the runtime gets what
  // the services hold at that point. The counters outlive the runtime because they are declared
  // outside its scope.
  embedder.close = [&] { ++embed_closed; };
  memory_json_service memory;
  memory.close = [&] { ++memory_closed; };
  std::string session;
  with_runtime({.persistence = database(), .llm = llm, .embed = embedder, .memory = memory}, [&](Runtime::t& rt) {
    // The id is kept outside the body because the stored events are looked up by it once the
    // runtime is gone.
    session = Runtime::get_session_id(rt);
    // Every event has a different id, so the set built at the end shows a lost event as a smaller
    // size.
    for (int i = 0; i < 300; ++i) Runtime::publish_event(rt, Types::event::Skill_activated{std::to_string(i)});
    // Closing here lets the body look at the closed runtime. with_runtime sees the closed flag and
    // does not close again, so the counts of 1 below come from this call.
    Runtime::close(rt);
    EXPECT_FALSE(Runtime::health(rt).runtime_alive);
    EXPECT_FALSE(rt.persistence_writer->running());
    EXPECT_TRUE(rt.steering_queue->closed());
    EXPECT_TRUE(rt.follow_up_queue->closed());
    // The bus is closed: a late event is a dead letter, not a lost thread.
    Runtime::publish_event(rt, Types::event::Skill_activated{"late"});
    // Exactly one entry: the late event is there, and none of the 300 before it was dropped into
    // the dead letters.
    EXPECT_EQ(Event_bus::dlq_entries(*rt.event_bus).size(), 1u);
  });
  // The closing of each service is counted after the scope has ended, so a second close during the
  // scope's end would show as 2.
  EXPECT_EQ(history->close_count(), 1);
  EXPECT_EQ(embed_closed, 1);
  EXPECT_EQ(memory_closed, 1);
  std::set<std::string> stored;
  // stored_events opens the database file anew, so this reads what was really written. The late
  // event must be missing, or the set would hold 301 ids.
  for (const auto& e : events_of<Types::event::Skill_activated>(stored_events(session))) stored.insert(e.skill_id);
  EXPECT_EQ(stored.size(), 300u);
}

TEST_F(Runtime_test, CloseLogsAFailingStepAndGoesOn) {
  // Created first and so destroyed last: the log sink stays in place for the whole life of the
  // runtime.
  Error_lines errors;
  auto [llm, history] = Mock_provider::create({});
  // Held as non-const so that close can be replaced; the copy leaves the shared no-op service
  // unchanged.
  auto broken = std::make_shared<persistence_service>(*Runtime::noop_persistence());
  broken->close = [] { throw std::runtime_error("disk gone"); };
  with_runtime({.persistence = broken, .llm = llm}, [&](Runtime::t& rt) { Runtime::close(rt); });
  // The model service is still closed exactly once, although the persistence threw during the same
  // close.
  EXPECT_EQ(history->close_count(), 1);
  auto logged = errors.lines();
  ASSERT_FALSE(logged.empty());
  EXPECT_THAT(logged.front(), HasSubstr("disk gone"));
}

// ---------------------------------------------------------------------------
// Agents

TEST(Runtime_agents, MakeAgentReportsEveryFailedCheckLastFirst) {
  struct Case {
    const char* name;
    std::function<void(Engine::agent_config&)> change;
    const char* message;  // empty: accepted
  };
  // Each row breaks a valid agent in one way or several. NaN compares false with every number, so
  // the timeout check has to refuse whatever is not above 0 rather than only what is 0 or less,
  // and the text is "nan" for either sign. Tools x, y, x, x give two duplicate messages, one for
  // each repeat after the first x. Two empty names are reported as empty, not as duplicates.
  const Case cases[] = {
      {"plain", [](auto&) {}, ""},
      {"three checks",
       [](auto& a) {
         // The id is broken first here but reported last: the messages are joined in the reverse
         // of the order in which the checks run.
         a.id = "";
         a.system_prompt = Types::stable_prompt("");
         a.max_iterations = 0;
       },
       "max_iterations must be > 0 (got 0); system_prompt must be non-empty or system_prompt_template must be "
       "provided; id must not be empty"},
      {"template stands in for the prompt",
       [](auto& a) {
         // An empty prompt is accepted as long as a template is there to supply the text.
         a.system_prompt = Types::stable_prompt("");
         a.system_prompt_template = Types::system_prompt_template{"Hi {{x}}", {"x"}, {}};
       },
       ""},
      {"zero tool timeout", [](auto& a) { a.tool_timeout = 0.0; }, "tool_timeout must be > 0 (got 0)"},
      {"NaN tool timeout", [](auto& a) { a.tool_timeout = std::nan(""); }, "tool_timeout must be > 0 (got nan)"},
      {"negative NaN tool timeout", [](auto& a) { a.tool_timeout = -std::nan(""); },
       "tool_timeout must be > 0 (got nan)"},
      {"three tools of one name",
       [](auto& a) { a.tools = {tool("x"), tool("y"), tool("x"), tool("x")}; },
       "duplicate tool name: x; duplicate tool name: x"},
      {"empty tool name", [](auto& a) { a.tools = {tool(""), tool("")}; },
       "tool name must not be empty; tool name must not be empty"},
      {"cache with a volatile prompt",
       [](auto& a) {
         // Caching needs a prompt from the stable zone. The agent helper already gives one, so
         // this row has to swap in a volatile prompt, and the next row only sets the strategy.
         a.cache_strategy = Types::cache_strategy::With_cache_of{Types::cache_ttl::Five_min};
         a.system_prompt = Types::volatile_prompt("p");
       },
       "cache_strategy=With_cache_of requires Zone_stable system_prompt, but got Zone_volatile"},
      {"cache with a stable prompt",
       [](auto& a) { a.cache_strategy = Types::cache_strategy::With_cache_of{Types::cache_ttl::One_hour}; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh agent for each row, so that no change carries over into the next case.
    auto a = agent("a");
    c.change(a);
    auto made = Runtime::make_agent(a);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(made.has_value()) << c.name;
      EXPECT_EQ(made->id, a.id) << c.name;
    } else {
      ASSERT_FALSE(made.has_value()) << c.name;
      EXPECT_EQ(made.error(), error_category{error_category::Invalid_input{c.message}}) << c.name;
    }
  }
}

TEST(Runtime_agents, DefaultAgentCarriesTheBuildersDefaults) {
  auto a = Runtime::default_agent("a", model());
  EXPECT_EQ(a.max_iterations, 1000000);
  // Built as the variant type first, so that the comparison covers both the alternative and its
  // values.
  const Types::context_strategy summarize = Types::context_strategy::Summarize{8000, std::nullopt};
  EXPECT_EQ(a.context_strategy, summarize);
  EXPECT_EQ(a.context_compression_threshold, 0.8);
  EXPECT_EQ(a.compression_cooldown_messages, 6);
  EXPECT_EQ(Types::zone_of(a.system_prompt), Types::zone_tag::Zone_stable);
}

TEST_F(Runtime_test, RegisterAgentStoresCheckedDefinitionsOnly) {
  with_runtime({}, [&](Runtime::t& rt) {
    auto first = agent("a");
    first.max_iterations = 3;
    ASSERT_TRUE(Runtime::register_agent(rt, first));
    auto second = agent("a");
    second.max_iterations = 5;
    // Registering a taken id is no error for agents, unlike tools: the later definition replaces
    // the earlier one.
    ASSERT_TRUE(Runtime::register_agent(rt, second));
    auto bad = agent("b");
    bad.max_iterations = -1;
    EXPECT_FALSE(Runtime::register_agent(rt, bad));
    auto all = Runtime::list_agents(rt);
    // One agent is left: "b" failed its check and was not stored, and "a" holds the second
    // definition with 5 iterations, not 3.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.front().max_iterations, 5);
  });
}

// ---------------------------------------------------------------------------
// Tools

TEST_F(Runtime_test, RegisterToolRefusesATakenNameAndReplaceKeepsTheDescriptor) {
  with_runtime({}, [&](Runtime::t& rt) {
    auto schema = Json::object({{"type", "object"}});
    ASSERT_TRUE(Runtime::register_tool(rt, "t", "first", schema, answering(1)));
    auto again = Runtime::register_tool(rt, "t", "second", schema, answering(2));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), error_category{error_category::Invalid_input{"Tool already registered: t"}});

    // This call covers both cases: "t" is taken and gets a new handler, "u" is new and gets
    // registered.
    Runtime::register_or_replace_tool_handler(rt, tool("t"), answering(3));
    Runtime::register_or_replace_tool_handler(rt, tool("u"), answering(4));
    // The handlers need a token argument but answering ignores it, so one whose scope has already
    // ended will do.
    auto token = Scope::run([](Scope& s) { return Cancellation::create_token(s); });
    auto run = [&](const char* name) { return (*rt.tool_registry.resolve(name))(Json(), token); };
    // The answer 3 shows that the handler was swapped; 2 would mean that the refused registration
    // had still taken effect.
    EXPECT_EQ(run("t"), H{H::Success{3}});
    EXPECT_EQ(run("u"), H{H::Success{4}});

    EXPECT_TRUE(Runtime::unregister_tool(rt, "u"));
    // Removing a name a second time is an error, not a silent success.
    EXPECT_EQ(Runtime::unregister_tool(rt, "u").error(),
              error_category{error_category::Invalid_input{"Tool not registered: u"}});
  });
}

TEST_F(Runtime_test, RegisterToolTypedMakesTheSchemaStrict) {
  with_runtime({}, [&](Runtime::t& rt) {
    auto schema = Json::object(
        {{"type", "object"}, {"properties", Json::object({{"a", Json::object({{"type", "string"}})}})}});
    // The returned pair starts with the descriptor. Its schema is the strict form of the one
    // passed in, and the cache control given here is expected to be absent from it.
    auto typed = Runtime::register_tool_typed(rt, "t", "d", schema, answering(1),
                                              {.cache_control = Types::cache_control{}});
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->first.input_schema, Jsonschema::to_strict_object_schema(schema));
    EXPECT_FALSE(typed->first.cache_control.has_value());
    // An array is valid JSON but not an object. The refusal must come before registration, so "u"
    // does not resolve afterwards.
    auto refused = Runtime::register_tool_typed(rt, "u", "d", Json::array(), answering(1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), error_category{error_category::Internal{"schema must be a JSON object"}});
    EXPECT_FALSE(rt.tool_registry.resolve("u"));
  });
}

TEST_F(Runtime_test, UpdateAgentToolsRemovesThenAppends) {
  with_runtime({}, [&](Runtime::t& rt) {
    // The tools are only listed on the agent here and have no handlers in the registry, so
    // resolving "x" later shows that the update registered one.
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a", {tool("x"), tool("y")})));
    // The same name is removed and added in one call, so the order matters: [x, y] becomes [y],
    // then [y, new x]. Appending first would let the removal take the new tool too.
    ASSERT_TRUE(Runtime::update_agent_tools(rt, "a", {{tool("x", "new x"), answering(1)}}, {"x"}));
    auto a = Types::htbl_get(rt.agents, "a");
    ASSERT_EQ(a->tools.size(), 2u);
    EXPECT_EQ(a->tools[0].name, "y");
    EXPECT_EQ(a->tools[1].description, "new x");
    EXPECT_TRUE(rt.tool_registry.resolve("x"));
    EXPECT_EQ(Runtime::update_agent_tools(rt, "nobody", {}, {}).error(),
              error_category{error_category::Invalid_input{"Agent not found: nobody"}});
  });
}

TEST_F(Runtime_test, ReplaceToolChecksBeforeChangingAndUpdatesEveryAgent) {
  with_runtime({}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_tool(rt, "x", "old", Json::object(), answering(1)));
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a", {tool("x", "old"), tool("y")})));
    ASSERT_TRUE(Runtime::register_agent(rt, agent("b", {tool("y")})));

    // The handler must be registered under the name its descriptor carries, so a mismatch is
    // refused.
    EXPECT_EQ(Runtime::replace_tool(rt, "x", tool("z"), answering(2)).error(),
              error_category{error_category::Invalid_input{"name (x) and descriptor.name (z) must match"}});
    // Replacing needs an existing registration; it does not add a new tool.
    EXPECT_EQ(Runtime::replace_tool(rt, "q", tool("q"), answering(2)).error(),
              error_category{error_category::Invalid_input{"Tool not registered: q (call register_tool first)"}});
    // Neither refused call may have touched the agent's copy of the descriptor.
    EXPECT_EQ(Types::htbl_get(rt.agents, "a")->tools[0].description, "old");

    ASSERT_TRUE(Runtime::replace_tool(rt, "x", tool("x", "new"), answering(2)));
    // The descriptor is replaced in place: "x" stays at index 0 and "y" at index 1.
    EXPECT_EQ(Types::htbl_get(rt.agents, "a")->tools[0].description, "new");
    EXPECT_EQ(Types::htbl_get(rt.agents, "a")->tools[1].name, "y");
    // An agent that did not list the tool must not gain it.
    EXPECT_EQ(Types::htbl_get(rt.agents, "b")->tools.size(), 1u);
  });
}

TEST_F(Runtime_test, PerCallRegistryLayersFileShellAndMemoryTools) {
  with_runtime({}, [&](Runtime::t& rt) {
    // The three names show the layers, where a later one wins: "own" exists only in the runtime,
    // "read" is overridden by the file tools, and "bash" is given by every layer, so the memory
    // tools decide it.
    ASSERT_TRUE(Runtime::register_tool(rt, "own", "d", Json::object(), answering("runtime")));
    ASSERT_TRUE(Runtime::register_tool(rt, "read", "d", Json::object(), answering("runtime")));
    ASSERT_TRUE(Runtime::register_tool(rt, "bash", "d", Json::object(), answering("runtime")));
    // Filled in when the file tools are rebuilt, which shows that the builder gets the workspace
    // of the call.
    std::string seen_root;
    Runtime::register_file_tools_rebuild(rt, [&](const Workspace::t& ws) {
      seen_root = ws.roots.front();
      return Runtime::named_handlers{{"read", answering("file")}, {"bash", answering("file")}};
    });
    rt.bash_tool_builder.set([](const Runtime::t&, const Workspace::t&) { return answering("shell"); });
    rt.memory_tools.set(Runtime::named_handlers{{"bash", answering("memory")}});

    auto ws = Workspace::of_dir(std::nullopt, dir_);
    ASSERT_TRUE(ws.has_value());
    auto registry = Runtime::per_call_registry(rt, *ws);
    auto token = Scope::run([](Scope& s) { return Cancellation::create_token(s); });
    // The result of resolve is used without a check, so this is only for names known to be
    // registered.
    auto run = [&](const char* name) { return (*registry->resolve(name))(Json(), token); };
    EXPECT_EQ(run("own"), H{H::Success{"runtime"}});
    EXPECT_EQ(run("read"), H{H::Success{"file"}});
    EXPECT_EQ(run("bash"), H{H::Success{"memory"}});
    EXPECT_EQ(seen_root, ws->roots.front());
    // The runtime's own registry is untouched.
    EXPECT_EQ((*rt.tool_registry.resolve("read"))(Json(), token), H{H::Success{"runtime"}});
  });
}

// ---------------------------------------------------------------------------
// Metrics and health

TEST_F(Runtime_test, HealthOfAFreshAndAClosedRuntime) {
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    auto h = Runtime::health(rt);
    EXPECT_TRUE(h.runtime_alive);
    EXPECT_FALSE(h.last_llm_call_at.has_value());
    // Never having made a call is a status of its own, apart from success and error.
    EXPECT_EQ(h.last_llm_call_status, Types::llm_call_status{Types::llm_call_status::Never_called{}});
    EXPECT_TRUE(h.persistence_ok);
    Runtime::close(rt);
    h = Runtime::health(rt);
    EXPECT_FALSE(h.runtime_alive);
    // The database is closed: the probe answers an error.
    EXPECT_FALSE(h.persistence_ok);
  });
}

// The probe's error result counts as unhealthy, as its exception does.
TEST_F(Runtime_test, HealthReportsAPersistenceThatAnswersErrors) {
  struct Case {
    const char* name;
    // Stands in for load_task_state, the call that health uses to test the persistence.
    std::function<Result<std::optional<Types::task_state>>(const Types::Task_id&)> probe;
    bool ok;
  };
  const Case cases[] = {
      {"answers nothing", [](const auto&) -> Result<std::optional<Types::task_state>> { return std::nullopt; }, true},
      {"answers an error",
       [](const auto&) -> Result<std::optional<Types::task_state>> {
         return std::unexpected(error_category::Internal{"Task load: IOERR"});
       },
       false},
      {"throws",
       [](const auto&) -> Result<std::optional<Types::task_state>> { throw std::runtime_error("boom"); }, false},
  };
  // An empty answer only means that no such task is stored, so it counts as healthy; an error
  // result and an exception both count as a failure, and neither may escape from health.
  for (const auto& c : cases) {
    auto p = std::make_shared<persistence_service>(*Runtime::noop_persistence());
    p->load_task_state = c.probe;
    with_runtime({.persistence = p}, [&](Runtime::t& rt) { EXPECT_EQ(Runtime::health(rt).persistence_ok, c.ok) << c.name; });
  }
  // With no persistence configured there is nothing to fail, so the answer is healthy.
  with_runtime({}, [&](Runtime::t& rt) { EXPECT_TRUE(Runtime::health(rt).persistence_ok); });
}

TEST_F(Runtime_test, RecordingGoesToTheBoundInvocationOrTheRuntime) {
  with_runtime({}, [&](Runtime::t& rt) {
    const double before = Clock::now();
    Runtime::record_llm_error(rt, error_category::Rate_limited{});
    auto h = Runtime::health(rt);
    EXPECT_EQ(h.last_llm_call_status,
              Types::llm_call_status{Types::llm_call_status::Error{error_category::Rate_limited{}}});
    ASSERT_TRUE(h.last_llm_call_at.has_value());
    // The margin of one second allows for small differences between clock readings.
    EXPECT_GE(*h.last_llm_call_at, before - 1);

    auto context = Invoke_context::create();
    // While the context is bound, model and tool counts go to its own metrics instead of the
    // runtime's.
    Invoke_context::with_context(context, [&] {
      Runtime::record_llm_success(rt);
      Runtime::record_tool_invocation(rt);
      Runtime::record_task_completed(rt);
    });
    Runtime::record_task_failed(rt);
    auto counts = [](const std::vector<std::pair<std::string, std::int64_t>>& s) {
      // Looking names up through a map makes the order of the snapshot irrelevant and reads an
      // absent counter as 0.
      std::map<std::string, std::int64_t> m(s.begin(), s.end());
      return std::vector<std::int64_t>{m["llm_requests_total"], m["tool_invocations_total"],
                                       m["task_completed_total"], m["task_failed_total"]};
    };
    // The runtime has one model call, no tool call, and both task results. The completed task was
    // recorded inside the context but still counts here, so task totals do not follow the binding.
    EXPECT_THAT(counts(Runtime::metrics_snapshot(rt)), ElementsAre(1, 0, 1, 1));
    EXPECT_THAT(counts(context.metrics->snapshot()), ElementsAre(1, 1, 0, 0));
    // The last call's status is kept on the runtime even when the call was recorded inside a
    // context, so the success replaces the earlier rate limit error.
    EXPECT_EQ(Runtime::health(rt).last_llm_call_status, Types::llm_call_status{Types::llm_call_status::Success{}});
  });
}

TEST(Runtime_errors, TextOfEachCategory) {
  EXPECT_EQ(Runtime::string_of_error_category(error_category::Timeout{}), "Timeout");
  // A category that carries a message is written as its name, a colon and the message; one without
  // is just the name.
  EXPECT_EQ(Runtime::string_of_error_category(error_category::Permission_denied{"no"}), "Permission_denied: no");
  EXPECT_FALSE(Runtime::should_fallback(error_category::Embedding_unsupported{}));
}

}  // namespace
}  // namespace vey::test
