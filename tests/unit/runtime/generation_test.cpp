// Plain generation, structured invocation, embeddings and retrieval.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/types/message.hpp"
#include "unit/runtime/runtime_fixture.hpp"

namespace vey::test {
namespace {

using ::testing::HasSubstr;
using E = Types::event;

TEST_F(Runtime_test, GenerationRefusesUnknownAgentsAndAgentsWithTools) {
  auto [llm, history] = Mock_provider::create({});
  with_runtime({.llm = llm}, [&](Runtime::t& rt) {
    // A known agent that has tools, so the first refusal is about the tools and not about the
    // name.
    ASSERT_TRUE(Runtime::register_agent(rt, agent("tooled", {tool("t")})));
    auto r = Runtime::invoke_generate(rt, "tooled", "hi");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, error_category{error_category::Invalid_input{
                                   "Agent 'tooled' has tools but generate mode requires tools=[]"}});
    r = Runtime::invoke_generate(rt, "ghost", "hi");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, error_category{error_category::Invalid_input{"Unknown agent: ghost"}});
    // Both refusals come before the model is contacted, so a bad request costs no call.
    EXPECT_EQ(history->count(), 0);
  });
}

TEST_F(Runtime_test, GenerationKeepsAndSavesItsConversation) {
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"generated"}});
  // Declared outside the runtime's body because the id is needed again after the runtime has
  // ended, to look up what was saved.
  std::string session;
  with_runtime({.persistence = database(), .llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("g")));
    std::string streamed;
    // Chunks come in several kinds, and just the text deltas are collected. Joined in order of
    // arrival they must equal the final text.
    auto r = Runtime::invoke_generate(rt, "g", "write", {.on_chunk = [&](const Types::llm_response_chunk& c) {
                                                          if (auto d = std::get_if<Types::llm_response_chunk::Text_delta>(&c))
                                                            streamed += d->text;
                                                        }});
    ASSERT_TRUE(r.has_value()) << error_text(r.error().error);
    EXPECT_EQ(r->text, "generated");
    EXPECT_EQ(streamed, "generated");
    // No session id was set beforehand, so generation has to create one, store it in the runtime
    // and report the same id in its result.
    session = *rt.session_id.get();
    EXPECT_EQ(r->session_id, session);
    auto current = Runtime::get(rt);
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(Message::text_of_message(current->messages.back()), "generated");
    EXPECT_EQ(llm_count(rt), 1);
  });
  // Opens the database again by its path after the runtime is gone, so the text found here must
  // have been written to storage and not merely kept in memory.
  auto db = Sqlite_persistence::create(db_path_);
  ASSERT_TRUE(db.has_value());
  auto saved = (*db)->load_conversation(session);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(Message::text_of_message((*saved)->messages.back()), "generated");
}

TEST_F(Runtime_test, GenerationRecordsAModelError) {
  failing_service broken(error_category::Rate_limited{});
  with_runtime({.llm = broken.service}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("g")));
    auto r = Runtime::invoke_generate(rt, "g", "write", {.keep_conversation = false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, error_category{error_category::Rate_limited{}});
    // The failure is returned to the caller and also remembered in the health report, so a later
    // health check shows the last call's error.
    EXPECT_EQ(Runtime::health(rt).last_llm_call_status,
              Types::llm_call_status{Types::llm_call_status::Error{error_category::Rate_limited{}}});
    EXPECT_FALSE(Runtime::get(rt).has_value());
    // One call: generation hands a rate limit back to its caller and does not retry.
    EXPECT_EQ(*broken.calls, 1);
  });
}

const Json kSchema = Json::object({{"type", "object"},
                                   {"properties", Json::object({{"n", Json::object({{"type", "integer"}})}})},
                                   {"required", Json::array({"n"})}});

TEST_F(Runtime_test, StructuredInvocationAnswersAValidatedValue) {
  Mock_provider::options answers;
  // The structured answer is configured apart from the list of scripted replies, which is why that
  // list can stay empty here.
  answers.structured = Json::object({{"n", 7}});
  auto [llm, history] = Mock_provider::create({}, answers);
  Event_log log;
  with_runtime({.events = log.service(), .llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("s")));
    auto r = Runtime::invoke_structured(rt, "s", "count", kSchema);
    ASSERT_TRUE(r.has_value()) << error_text(r.error().error);
    EXPECT_EQ(r->value, Json::object({{"n", 7}}));
    EXPECT_EQ(r->attempts, 1);
    // A session of its own, never stored; no conversation kept.
    EXPECT_FALSE(rt.session_id.get().has_value());
    // The event log sees one session id although the runtime's own stays unset: the call labels
    // its events with an id that the runtime does not adopt.
    EXPECT_EQ(log.session_ids().size(), 1u);
    EXPECT_FALSE(Runtime::get(rt).has_value());
    auto done = events_of<E::Structured_output_completed>(log.events());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].attempts, 1);
    EXPECT_TRUE(done[0].schema_valid);

    auto missing = Runtime::invoke_structured(rt, "ghost", "count", kSchema);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error, error_category{error_category::Invalid_input{"Agent not found: ghost"}});
  });
}

TEST_F(Runtime_test, StructuredInvocationThatNeverParsesReportsTheRetryLimit) {
  // No complete_structured: the model is asked in prose and answers prose.
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"no json here"}});
  // With no function for structured output, the invocation falls back to plain completions and
  // parses their text. The script holds one reply, which the mock repeats for each of the three
  // requests.
  llm.complete_structured = nullptr;
  Event_log log;
  with_runtime({.events = log.service(), .llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("s")));
    std::vector<std::int64_t> failed_attempts;
    // No attempt limit is passed, so the default applies. The callback runs after each failed
    // attempt, the last one included, hence 3 entries.
    auto r = Runtime::invoke_structured(
        rt, "s", "count", kSchema,
        {.on_failure = [&](std::int64_t n, const auto&, const auto&) { failed_attempts.push_back(n); }});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(error_text(r.error().error), HasSubstr("JSON parse failed after 3 attempt(s)"));
    EXPECT_EQ(failed_attempts.size(), 3u);
    EXPECT_EQ(history->count(), 3);
    // Counts the invocation once although the model received three requests; the retries are not
    // counted one by one.
    EXPECT_EQ(llm_count(rt), 1);
    // The completion event is sent on failure too. Its schema_valid flag, not its presence, tells
    // whether a usable value came out.
    auto done = events_of<E::Structured_output_completed>(log.events());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].attempts, 3);
    EXPECT_FALSE(done[0].schema_valid);
  });
}

Mock_provider::options answers_one() {
  Mock_provider::options o;
  o.structured = Json::object({{"n", 1}});
  return o;
}

TEST_F(Runtime_test, StructuredInvocationOfAnAgentWithToolsRunsItsLoopFirst) {
  // The script covers the agent's loop: a tool call, then the text that ends it. The value itself
  // comes from the structured answer, in a further request.
  auto [llm, history] = Mock_provider::create(
      {Mock_provider::Tool_calls_reply{std::nullopt, {call("c1", "lookup")}}, Mock_provider::Text_reply{"found"}},
      answers_one());
  with_runtime({.llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("s", {tool("lookup")})));
    int looked_up = 0;
    ASSERT_TRUE(Runtime::register_tool(rt, "lookup", "d", Json::object({{"type", "object"}}),
                                       [&](const Json&, const Cancellation::token&) -> H {
                                         ++looked_up;
                                         return H::Success{Json("x")};
                                       }));
    auto r = Runtime::invoke_structured(rt, "s", "count", kSchema);
    ASSERT_TRUE(r.has_value()) << error_text(r.error().error);
    EXPECT_EQ(looked_up, 1);
    // Three requests: the one answered by the tool call, the one answered by "found", and the
    // closing one that asks for the structured value.
    EXPECT_EQ(history->count(), 3);
    // The closing structured request offers no tools.
    EXPECT_TRUE(Mock_provider::last_complete_call(*history)->tools.empty());
    // The last message is the structured answer, so the one before it must be the request that the
    // engine appended to ask for it.
    EXPECT_EQ(Message::text_of_message(r->conversation.messages[r->conversation.messages.size() - 2]),
              Engine::structured_final_request);
  });
}

TEST_F(Runtime_test, EmbeddingsNeedAnEmbeddingService) {
  with_runtime({}, [&](Runtime::t& rt) {
    auto v = Runtime::embed(rt, {"a"});
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), error_category{error_category::Internal{"Embeddings not initialized"}});
  });
  auto [embedder, calls] = Mock_provider::mock_embed_service();
  with_runtime({.embed = embedder}, [&](Runtime::t& rt) {
    auto v = Runtime::embed(rt, {"a", "b"});
    ASSERT_TRUE(v.has_value());
    // One vector per input, in the order of the inputs, so the first belongs to "a".
    ASSERT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)[0], Mock_provider::vector_for_input("a"));
  });
}

TEST_F(Runtime_test, RetrievalWithoutAStoreAnswersTheBareQuery) {
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"plain"}});
  with_runtime({.llm = llm}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a")));
    auto r = Runtime::invoke_with_rag(rt, "a", "what is x?");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->document_ids.empty());
    EXPECT_EQ(*r->invocation.response.text, "plain");
    const auto sent = Mock_provider::last_complete_call(*history)->conversation;
    // With no store there is nothing to retrieve, and the question is sent as written, without the
    // "Context:" and "Question:" frame.
    EXPECT_EQ(Message::text_of_message(sent.messages.back()), "what is x?");
    EXPECT_EQ(Runtime::invoke_with_rag(rt, "ghost", "q").error(),
              error_category{error_category::Invalid_input{"Agent not found: ghost"}});
  });
}

// The documents' vectors are the mock embeddings of their contents, so a
// query equal to a content finds that document first.
std::vector<Vector_store::item> embedded_documents(const std::vector<std::pair<std::string, std::string>>& docs) {
  std::vector<Vector_store::item> items;
  for (const auto& [id, content] : docs)
    items.push_back({.document = {id, content, std::nullopt}, .vector = Mock_provider::vector_for_input(content)});
  return items;
}

TEST_F(Runtime_test, RetrievalPutsTheNearestContentsBeforeTheQuestion) {
  // The store's dimension has to equal the length of the mock embeddings, since documents and
  // queries are both stored or searched as such vectors.
  const auto dimension = static_cast<std::int64_t>(Mock_provider::kEmbeddingLength);
  auto [llm, history] = Mock_provider::create({Mock_provider::Text_reply{"one"}, Mock_provider::Text_reply{"two"},
                                               Mock_provider::Text_reply{"three"}});
  auto [embedder, calls] = Mock_provider::mock_embed_service();
  Runtime::create_options options{.llm = llm, .embed = embedder};
  options.vector_store_backend = Vector_store::Hnsw_backend{.persist_path = std::nullopt, .dimension = dimension};
  with_runtime(std::move(options), [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a")));
    // Reads the last message of the most recent request, so it has to be called right after the
    // invocation it is meant to check.
    auto sent = [&] {
      return Message::text_of_message(Mock_provider::last_complete_call(*history)->conversation.messages.back());
    };
    // An empty store: the bare query.
    auto bare = Runtime::invoke_with_rag(rt, "a", "alpha");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(sent(), "alpha");

    ASSERT_TRUE(rt.vector_store);
    ASSERT_TRUE(Vector_store::add(*rt.vector_store, embedded_documents({{"d1", "alpha"}, {"d2", "beta"}, {"d3", "gamma"}})));
    // Asks for 2 of the 3 documents. "alpha" is also the content of d1, so their vectors are equal
    // and d1 must come first.
    auto r = Runtime::invoke_with_rag(rt, "a", "alpha", 2);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->document_ids.size(), 2u);
    EXPECT_EQ(r->document_ids[0], "d1");
    // Whether "beta" or "gamma" is nearer depends on the mock vectors, so the test accepts either
    // and builds the expected prompt from the id that came back.
    const std::string second = r->document_ids[1] == "d2" ? "beta" : "gamma";
    // The contents follow in order of rank, separated by blank lines, and the question comes last.
    EXPECT_EQ(sent(), "Context:\nalpha\n\n" + second + "\n\nQuestion: alpha");
    EXPECT_EQ(*r->invocation.response.text, "two");

    // A store given to the call replaces the runtime's.
    auto other = Vector_store::create_for_backend(Vector_store::Hnsw_backend{.persist_path = std::nullopt, .dimension = dimension});
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(Vector_store::add(**other, embedded_documents({{"o1", "other"}})));
    // The runtime's own store holds an exact match for "alpha", so getting "o1" alone shows that
    // it was not searched. Asking for 4 documents from a store of one simply yields that one.
    auto o = Runtime::invoke_with_rag(rt, "a", "alpha", 4, *other);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->document_ids, std::vector<std::string>{"o1"});
    EXPECT_EQ(sent(), "Context:\nother\n\nQuestion: alpha");
  });
}

TEST_F(Runtime_test, AVectorStoreThatCannotOpenIsLoggedAndLeftOut) {
  // Set up before the runtime is created, because the message is logged during creation.
  Error_lines errors;
  Runtime::create_options options;
  // The store rejects dimension 0. The runtime must still come up, with an empty vector_store, so
  // a faulty retrieval setting does not stop everything else.
  options.vector_store_backend = Vector_store::Hnsw_backend{.persist_path = std::nullopt, .dimension = 0};
  with_runtime(std::move(options), [&](Runtime::t& rt) { EXPECT_FALSE(rt.vector_store); });
  EXPECT_EQ(errors.lines(), std::vector<std::string>{"Runtime.create: vector_store_backend init failed: Invalid_input: "
                                                      "HNSW: dimension must be > 0 (got 0)"});
}

}  // namespace
}  // namespace vey::test
