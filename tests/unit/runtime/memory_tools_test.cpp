/*
 * Checks the three memory tools from the handlers up to a full agent run. Fake_memory and history
 * supply the data and record what the handlers pass on, so the tests can compare both the answer
 * and the arguments behind it. The handlers take their session from the invoke context, which
 * run_in_session binds around a direct call and the runtime binds in the agent test. Fake_memory's
 * callbacks point back to the object, so it must outlive the tools built from its service.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/types/message.hpp"
#include "runtime/builtin_memory_tools.hpp"
#include "runtime_fixture.hpp"

namespace vey::test {
namespace {

// A memory service that records its calls and answers what it is told.
struct Fake_memory {
  // The arguments of one add call. For metadata it keeps just whether a value was given, which is
  // all the tests ask.
  struct add_call {
    std::string content;
    std::optional<std::string> summary, scope;
    bool metadata_given;
    std::optional<std::vector<std::string>> categories;
    std::optional<std::string> source;
  };
  struct search_call {
    std::optional<std::string> scope;
    std::optional<std::int64_t> limit;
    std::string query;
  };
  // Taken by both callbacks, and by the agent test when it reads the vectors while the runtime is
  // still open.
  std::mutex m;
  std::vector<add_call> adds;         // guarded by m
  std::vector<search_call> searches;  // guarded by m
  // While set, add and search return this error and record nothing.
  std::optional<error_category> fail;

  // The functions capture `this`, so copies of the service keep using the same vectors and the
  // same `fail`. That lets a test switch to failure after the tools have been built.
  memory_json_service service() {
    memory_json_service s;
    s.add = [this](const auto& content, const auto& summary, const auto& scope, const auto& metadata,
                   const auto& categories, const auto& source) -> Result<Json> {
      std::lock_guard l(m);
      if (fail) return std::unexpected(*fail);
      adds.push_back({content, summary, scope, metadata.has_value(), categories, source});
      return Json::object({{"content", content}});
    };
    s.search = [this](const auto& scope, const auto& limit, const std::string& query) -> Result<std::vector<Json>> {
      std::lock_guard l(m);
      if (fail) return std::unexpected(*fail);
      searches.push_back({scope, limit, query});
      // One fixed item, whatever the limit. A limit can therefore be checked only through the
      // recorded call, not through the number of results.
      return std::vector<Json>{Json::object({{"content", "found"}})};
    };
    s.close = [] {};
    return s;
  }
};

Types::message text_message(Types::message_role role, std::string text) {
  Types::message m{};
  m.role = role;
  m.content_blocks = Message::content_of_string(std::move(text));
  return m;
}

// A persistence whose sessions and conversations are given.
persistence_service history(std::vector<std::string> sessions,
                            std::map<std::string, std::vector<Types::message>> conversations,
                            std::shared_ptr<std::int64_t> limit_seen = nullptr) {
  persistence_service p = *Runtime::noop_persistence();
  // The limit is reported through the shared pointer, which still works when the service is
  // copied. It is not applied: all the given sessions come back.
  p.load_sessions = [sessions, limit_seen](const auto&, std::int64_t limit) -> Result<std::vector<Types::session_summary>> {
    if (limit_seen) *limit_seen = limit;
    std::vector<Types::session_summary> out;
    for (const auto& id : sessions) out.push_back(Types::session_summary{id, 1, 0, 0});
    return out;
  };
  p.load_conversation = [conversations](const std::string& id) -> Result<std::optional<Types::conversation>> {
    auto it = conversations.find(id);
    // An unknown id is an empty success, not an error. The session named "gone" uses this: it is
    // listed but has no conversation.
    if (it == conversations.end()) return std::nullopt;
    return Types::conversation{it->second, {}};
  };
  return p;
}

// Fails the test when the name is missing and returns an empty handler, since a non-void function
// can't use an ASSERT macro.
tool_handler tool_named(const std::vector<std::pair<std::string, tool_handler>>& tools, const std::string& name) {
  for (const auto& [n, h] : tools)
    if (n == name) return h;
  ADD_FAILURE() << name << " missing";
  return {};
}

// Runs the handler with an invoke context of session `session` bound.
H run_in_session(const tool_handler& handler, const Json& input, const std::string& session = "s1") {
  auto token = Scope::run([](Scope& s) { return Cancellation::create_token(s); });
  // The context is bound while the lambda runs, so the handler must be called inside it to find
  // the session.
  return Invoke_context::with_context(Invoke_context::create({.session_id = session}),
                                      [&] { return handler(input, token); });
}

// The expected result for bad input. It holds two texts: `what` sits in the error category,
// `message` beside it, as in "Missing query parameter" and "query is required".
H invalid(const char* what, const char* message) {
  return H::Error{error_category::Invalid_input{what}, message, false, {}};
}

// Takes both handlers through limits, missing and wrongly typed input, optional fields and a
// failing service, always on the same fake, so the recorded calls build up from one step to the
// next.
TEST(Builtin_tools, RecallAndRememberInputs) {
  Fake_memory fake;
  auto tools = Builtin_tools::build_memory_tools(fake.service(), *Runtime::noop_persistence());
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].first, "recall_memory");
  EXPECT_EQ(tools[1].first, "remember_memory");
  EXPECT_EQ(tools[2].first, "search_history");
  // Without a memory service there are no tools at all, not even search_history, although that one
  // reads from the persistence.
  EXPECT_TRUE(Builtin_tools::build_memory_tools(std::nullopt, *Runtime::noop_persistence()).empty());
  auto recall = tool_named(tools, "recall_memory");
  auto remember = tool_named(tools, "remember_memory");

  struct Limit_case {
    Json input;
    std::int64_t limit;
  };
  // Limits are forced into 1 to 50: 500 becomes 50 and 0 becomes 1. A missing limit and an
  // explicit null both give the default of 5.
  const Limit_case limits[] = {{Json::object({{"query", "q"}, {"limit", 500}}), 50},
                               {Json::object({{"query", "q"}, {"limit", 0}}), 1},
                               {Json::object({{"query", "q"}}), 5},
                               {Json::object({{"query", "q"}, {"limit", nullptr}}), 5}};
  for (const auto& c : limits) {
    EXPECT_EQ(run_in_session(recall, c.input),
              H{H::Success{*Json::parse(R"({"results":[{"content":"found"}],"count":1})")}});
    EXPECT_EQ(fake.searches.back().limit, c.limit);
    // The scope is the session bound by run_in_session; the input has no field for it here.
    EXPECT_EQ(fake.searches.back().scope, "s1");
  }
  // A missing required field gives an error result that the model can read. An explicit null
  // counts as missing, as the content case shows.
  EXPECT_EQ(run_in_session(recall, Json::object()), invalid("Missing query parameter", "query is required"));
  EXPECT_EQ(run_in_session(remember, Json::object({{"content", nullptr}})),
            invalid("Missing content parameter", "content is required"));
  // Inputs of the wrong JSON type make the handler fail.
  for (const auto& [handler, input] :
       {std::pair{recall, Json::object({{"query", "q"}, {"limit", 2.0}})}, std::pair{recall, Json::object({{"query", 3}})},
        std::pair{remember, Json::object({{"content", "c"}, {"summary", 5}})},
        std::pair{remember, Json::object({{"content", "c"}, {"categories", Json::array({Json(1)})}})}})
    EXPECT_ANY_THROW(run_in_session(handler, input)) << input.dump();

  // The null among the categories is dropped, leaving "a" and "b". The tool's answer is the JSON
  // returned by the service, with nothing wrapped around it.
  EXPECT_EQ(run_in_session(remember, *Json::parse(R"({"content":"fact","categories":["a",null,"b"]})"), "s2"),
            H{H::Success{Json::object({{"content", "fact"}})}});
  // Categories given as a plain string are accepted but come out as an empty list, unlike an array
  // with a number in it, which throws above.
  ASSERT_TRUE(run_in_session(remember, *Json::parse(R"({"content":"c2","summary":"s","categories":"a"})")).index() == 0);
  // Just the two valid calls were recorded, so the rejected inputs above failed before they
  // reached the service.
  ASSERT_EQ(fake.adds.size(), 2u);
  EXPECT_EQ(fake.adds[0].scope, "s2");
  EXPECT_EQ(fake.adds[0].categories, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fake.adds[0].source, "tool");
  EXPECT_FALSE(fake.adds[0].summary || fake.adds[0].metadata_given);
  EXPECT_EQ(fake.adds[1].summary, "s");
  EXPECT_EQ(fake.adds[1].categories, std::vector<std::string>{});

  // Both tools keep the service's error as the cause and add a fixed text of their own, so the
  // message does not repeat the database's wording.
  fake.fail = error_category::Internal{"database error: BUSY"};
  EXPECT_EQ(run_in_session(recall, Json::object({{"query", "q"}})),
            (H{H::Error{*fake.fail, "Memory search failed", false, {}}}));
  EXPECT_EQ(run_in_session(remember, Json::object({{"content", "c"}})),
            (H{H::Error{*fake.fail, "Failed to store memory", false, {}}}));

  // Outside an invocation there is no session to scope the memory to.
  auto token = Scope::run([](Scope& s) { return Cancellation::create_token(s); });
  // The handler is called directly, with no context bound. It must throw and not search without a
  // scope.
  EXPECT_ANY_THROW(recall(Json::object({{"query", "q"}}), token));
}

TEST(Builtin_tools, SearchHistory) {
  using R = Types::message_role;
  // "hello " and 492 x's fill bytes 0 to 497, and the euro sign takes 498 to 500. A cut after 499
  // or 500 bytes would split it, so the expected text stops at 498 and then gets its dots.
  std::string long_text = "hello " + std::string(492, 'x') + "\xe2\x82\xac" + std::string(300, 'y');  // euro at 498
  auto limit_seen = std::make_shared<std::int64_t>(0);
  // "current" has a conversation but is not among the listed sessions, so it can be found only if
  // the handler adds the calling session itself. "gone" is the reverse: listed, without a
  // conversation.
  auto persistence = history({"s1", "s2", "gone"},
                             {{"s1", {text_message(R::User, "say hello"), text_message(R::Assistant, "no match")}},
                              {"s2", {text_message(R::System, long_text)}},
                              {"current", {text_message(R::Tool, "HELLO from now")}}},
                             limit_seen);
  Fake_memory fake;
  auto search = tool_named(Builtin_tools::build_memory_tools(fake.service(), persistence), "search_history");

  auto item = [](const char* session, const char* role, std::string content) {
    return Json::object({{"session_id", session}, {"role", role}, {"content", std::move(content)}});
  };
  // Matching ignores case: "Hello" finds "hello" and "HELLO". Listed sessions come first, in their
  // order, and the calling session last. The roles cover user, system and tool messages, and "no
  // match" is left out.
  auto expected = Json::object(
      {{"results", Json::array({item("s1", "user", "say hello"),
                                item("s2", "system", "hello " + std::string(492, 'x') + "..."),
                                item("current", "tool", "HELLO from now")})},
       {"count", 3}});
  EXPECT_EQ(run_in_session(search, Json::object({{"query", "Hello"}}), "current"), H{H::Success{expected}});
  // No limit was given, so the default of 10 reaches load_sessions; it differs from the 5 of
  // recall_memory.
  EXPECT_EQ(*limit_seen, 10);

  // The current session among the loaded ones is searched once.
  auto once = run_in_session(search, Json::object({{"query", "say"}, {"limit", 99}}), "s1");
  // "s1" is both listed and the calling session. Searching it twice would give two items and a
  // count of 2.
  EXPECT_EQ(once, H{H::Success{Json::object({{"results", Json::array({item("s1", "user", "say hello")})},
                                             {"count", 1}})}});
  // The limit is capped at 50 here too, so 99 is not passed on.
  EXPECT_EQ(*limit_seen, 50);

  // An empty query is refused like a missing one.
  EXPECT_EQ(run_in_session(search, Json::object({{"query", ""}})),
            invalid("Missing query parameter", "query is required"));
  // A copy with one function replaced: conversations could still be loaded, but without the list
  // of sessions the tool reports an error instead of searching the calling session alone.
  auto broken = persistence;
  broken.load_sessions = [](const auto&, std::int64_t) -> Result<std::vector<Types::session_summary>> {
    return std::unexpected(error_category::Internal{"SQLite error: BUSY"});
  };
  auto failing = tool_named(Builtin_tools::build_memory_tools(fake.service(), broken), "search_history");
  EXPECT_EQ(run_in_session(failing, Json::object({{"query", "x"}})),
            (H{H::Error{error_category::Internal{"SQLite error: BUSY"}, "Failed to load sessions", false, {}}}));
}

// The model reaches the tools through a runtime made with a memory service.
TEST_F(Runtime_test, AgentsCallTheMemoryTools) {
  // One reply asks for both tools, the next ends the run. The agent gets just the descriptors and
  // no handler is registered here, so the runtime must have added the handlers itself because it
  // was given a memory service.
  Fake_memory fake;
  auto [llm, calls] = Mock_provider::create(
      {Mock_provider::Tool_calls_reply{std::nullopt,
                                       {call("c1", "remember_memory", Json::object({{"content", "tea at five"}})),
                                        call("c2", "recall_memory", Json::object({{"query", "tea"}}))}},
       Mock_provider::Text_reply{"done"}});
  with_runtime({.llm = llm, .memory = fake.service()}, [&](Runtime::t& rt) {
    // Set before the run, so that the scope seen by the service can be compared with a known id.
    Runtime::set_session_id(rt, "session-9");
    auto a = agent("a", Builtin_tools::memory_tool_descriptors());
    ASSERT_TRUE(Runtime::register_agent(rt, a));
    auto r = Runtime::invoke(rt, "a", "remember tea");
    ASSERT_TRUE(r) << error_text(r.error().error);
    EXPECT_EQ(text_of(r), "done");
    std::lock_guard l(fake.m);
    ASSERT_EQ(fake.adds.size(), 1u);
    EXPECT_EQ(fake.adds[0].scope, "session-9");
    ASSERT_EQ(fake.searches.size(), 1u);
    EXPECT_EQ(fake.searches[0].scope, "session-9");
    auto sent = Mock_provider::last_complete_call(*calls);
    ASSERT_TRUE(sent);
    // Joins the tool messages of the last request, so the checks don't depend on the order of the
    // two results. "tea at five" comes back from the add call, and the count of 1 from the search.
    std::string results;
    for (const auto& m : sent->conversation.messages)
      if (m.role == Types::message_role::Tool) results += Message::text_of_message(m);
    EXPECT_NE(results.find("tea at five"), std::string::npos) << results;
    EXPECT_NE(results.find("\"count\":1"), std::string::npos) << results;
  });
}

TEST(Builtin_tools, MemoryToolDescriptors) {
  const auto& d = Builtin_tools::memory_tool_descriptors();
  ASSERT_EQ(d.size(), 3u);
  // Compares the schema as text, so the order of its keys is checked too. The default of 5 and the
  // range 1 to 50 stated to the model agree with what the handler does in RecallAndRememberInputs.
  EXPECT_EQ(d[0].input_schema.dump(),
            R"j({"type":"object","properties":{"query":{"type":"string","description":"Search query to find relevant )j"
            R"j(memories"},"limit":{"type":"integer","description":"Maximum number of results (default 5)","minimum":1,)j"
            R"j("maximum":50}},"required":["query"]})j");
  EXPECT_EQ(d[1].input_schema.find("properties")->find("categories")->dump(),
            R"j({"type":"array","items":{"type":"string"},"description":"Tags for categorization (optional)"})j");
  EXPECT_EQ(d[2].description, "Search conversation history from recent sessions. Input: {\"query\": \"search terms\", "
                              "\"limit\": 10}");
  for (const auto& t : d) EXPECT_EQ(t.timeout, 10.0) << t.name;
}

}  // namespace
}  // namespace vey::test
