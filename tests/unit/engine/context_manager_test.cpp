// Token estimates, the three ways of shortening a conversation with their
// events, context windows and the compression decision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/context_manager.hpp"
#include "core/types/message.hpp"

namespace vey::Context_manager {
namespace {

using Types::conversation;
using Types::message;
using Types::message_role;

// A message whose text is `label` padded with dots to `bytes` bytes, so that
// a conversation's shape reads back from its labels.
message msg(message_role role, std::string label, std::size_t bytes = 40) {
  std::string text = label;
  // Padding never shortens: a label of `bytes` bytes or more stays whole. A label must not contain
  // a dot, because `shape` cuts the text at the first one. The default of 40 bytes makes 10 tokens
  // at four bytes each.
  if (text.size() < bytes) text.append(bytes - text.size(), '.');
  return message{role, Message::content_of_string(text), std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt};
}
message sys(std::string label, std::size_t bytes = 40) { return msg(message_role::System, label, bytes); }
message user(std::string label, std::size_t bytes = 40) { return msg(message_role::User, label, bytes); }
message assistant(std::string label, std::size_t bytes = 40) {
  return msg(message_role::Assistant, label, bytes);
}
// An assistant message asking for one tool, 40 bytes in all.
message asks(std::string label) {
  // The text is five bytes short of 40 to leave room for the id, the name and the empty arguments
  // "{}", so a call costs the same 10 tokens as a plain message and budgets can be counted in
  // messages.
  message m = msg(message_role::Assistant, label, 35);
  m.tool_calls = std::vector<Types::tool_call>{{"c1", "t", Json::object()}};  // 2 + 1 + 2 bytes
  return m;
}
// A tool result, 40 bytes in all.
message result(std::string label) {
  // The 37 bytes of text are completed by the two of `tool_call_id` and the one of `name`, both of
  // which count towards the estimate.
  message m = msg(message_role::Tool, label, 37);
  m.tool_call_id = "c1";
  m.name = "t";
  return m;
}

// The metadata is deliberately not empty, so that a shortening function that forgets to carry it
// over fails the comparison.
const Types::json_pairs kMeta = {{"k", Json("v")}};

conversation conv(std::vector<message> messages) { return conversation{std::move(messages), kMeta}; }

// The labels of a conversation's messages, joined by blanks.
std::string shape(const conversation& c) {
  std::string out;
  for (const message& m : c.messages) {
    if (!out.empty()) out += ' ';
    std::string text = Message::text_of_message(m);
    // Without a dot `find` gives `npos` and `substr` returns the whole text, which is why a
    // summary message shows up here in full, its newline included.
    out += text.substr(0, text.find('.'));
  }
  return out;
}

TEST(Context_manager, Estimate) {
  message m = msg(message_role::User, "12345678", 8);
  EXPECT_EQ(estimate_tokens(conv({m})), 2);
  // The call adds its id, name and arguments: 8 + 2 + 1 + 2 = 13 bytes, and 13 / 4 is rounded down
  // to 3.
  m.tool_calls = std::vector<Types::tool_call>{{"id", "n", Json::object()}};
  EXPECT_EQ(estimate_tokens(conv({m})), 3);  // 13 bytes
  // Reasoning text is not counted: 400 more bytes would add 100 tokens, yet the estimate stays at
  // 3.
  m.reasoning_content = std::string(400, 'r');
  EXPECT_EQ(estimate_tokens(conv({m})), 3);
  m.tool_call_id = "abc";
  EXPECT_EQ(estimate_tokens(conv({m})), 4);  // 16 bytes
  EXPECT_EQ(estimate_tokens(conv({asks("A"), result("T")})), 20);
  EXPECT_EQ(estimate_tokens(conv({})), 0);
  // 28000 bytes are 7000 tokens, and the margin of a fifth makes them 8400. `ShouldCompressTable`
  // uses the same conversation and relies on this figure.
  EXPECT_EQ(estimated_tokens_with_margin(conv({user("U", 28000)})), 8400);
  EXPECT_EQ(estimated_tokens_with_margin(conv({user("U", 12)})), 3);  // 3 * 1.2 truncated
}

// `min_messages` counts messages other than System ones, whereas `max_tokens` also covers the
// System messages that are kept.
struct Truncate_case {
  const char* what;
  std::vector<message> messages;
  bool keep_system;
  std::int64_t min_messages;
  std::int64_t max_tokens;
  std::string shape;
};

TEST(Context_manager, TruncateTable) {
  // Each message: 10 tokens.
  const Truncate_case cases[] = {
      {"few others: System dropped, others kept", {sys("S"), user("U1"), assistant("A1")}, false, 2, 0,
       "U1 A1"},
      {"within budget: unchanged, System kept", {sys("S"), user("U1"), assistant("A1")}, false, 1, 30,
       "S U1 A1"},
      {"drops oldest until within budget",
       {sys("S"), user("U1"), assistant("A1"), user("U2"), assistant("A2")}, true, 1, 30, "S U2 A2"},
      {"budget counts only what is kept",
       {sys("S"), user("U1"), assistant("A1"), user("U2"), assistant("A2")}, false, 1, 20, "U2 A2"},
      {"never below the minimum",
       {sys("S"), user("U1"), assistant("A1"), user("U2"), assistant("A2")}, true, 3, 0, "S A1 U2 A2"},
      {"a tool group that would leave fewer than the minimum stays",
       {sys("S"), user("U1"), asks("A1"), result("T1"), result("T2"), user("U2"), assistant("A3")}, true, 3,
       0, "S A1 T1 T2 U2 A3"},
      {"a tool group goes whole when the budget is met inside it",
       {user("U1"), asks("A1"), result("T1"), user("U2"), assistant("A3")}, true, 0, 30, "U2 A3"},
      {"orphan results go with the first message",
       {result("T0"), result("T1"), user("U1"), assistant("A1"), user("U2")}, true, 2, 30, "U1 A1 U2"},
      {"negative minimum: the newest question and answer stay", {sys("S"), user("U0"), user("U1"), assistant("A1")},
       true, -5, 0, "S U1 A1"},
      {"System messages are gathered in front",
       {user("U1"), sys("S1"), assistant("A1"), sys("S2"), user("U2")}, true, 1, 40, "S1 S2 A1 U2"},
  };
  for (const Truncate_case& c : cases) {
    // The input is kept in a variable so that it can be compared afterwards with a freshly built
    // copy, which shows that truncation leaves its argument unmodified.
    const conversation input = conv(c.messages);
    conversation out = truncate_conversation(c.keep_system, c.min_messages, c.max_tokens, input);
    EXPECT_EQ(shape(out), c.shape) << c.what;
    EXPECT_EQ(out.metadata, kMeta) << c.what;
    EXPECT_EQ(input, conv(c.messages)) << c.what;
  }
}

TEST(Context_manager, TruncateOldestBudget) {
  // The fixed budget is 4000 tokens. Here 10 + 3 * 2000 = 6010; dropping U1 leaves 4010, still ten
  // too many, so U2 goes as well.
  const conversation over = conv({sys("S"), user("U1", 8000), user("U2", 8000), user("U3", 8000)});
  EXPECT_EQ(shape(apply_truncate_oldest(true, 1, over)), "S U3");
  // 10 + 2 * 1995 is exactly 4000, which counts as within budget. Nothing is dropped then, not
  // even the System message that `keep_system` false would otherwise remove.
  const conversation at_budget = conv({sys("S"), user("U1", 7980), user("U2", 7980)});  // 4000 tokens
  EXPECT_EQ(shape(apply_truncate_oldest(false, 1, at_budget)), "S U1 U2");
}

TEST(Context_manager, SlidingWindowTable) {
  struct Case {
    const char* what;
    std::vector<message> messages;
    std::int64_t max_messages;
    std::int64_t max_tokens;
    std::string shape;
  };
  // The System message is not counted in the window, so a window of three over these eleven
  // messages returns four.
  std::vector<message> ten = {sys("S")};
  for (int i = 0; i < 10; ++i) ten.push_back(user("U" + std::to_string(i)));
  // The window is cut first and the token budget applied to what is left. In the case of the
  // cut-off results, the last four are T1 T2 U2 A3; T1 and T2 have lost their call and are
  // removed, leaving two. The budget step then keeps at least two non-System messages, even for a
  // budget of 0.
  const Case cases[] = {
      {"last three and the System message", ten, 3, 1000, "S U7 U8 U9"},
      {"shortened further when over budget", ten, 3, 30, "S U8 U9"},
      {"at least two others then", ten, 3, 0, "S U8 U9"},
      {"fewer than the window", {sys("S"), user("U1")}, 3, 0, "S U1"},
      {"tool results cut off from their call are dropped",
       {sys("S"), user("U1"), asks("A1"), result("T1"), result("T2"), user("U2"), assistant("A3")}, 4, 1000,
       "S U2 A3"},
      {"a window starting at the call keeps the group",
       {sys("S"), user("U1"), asks("A1"), result("T1"), user("U2")}, 3, 1000, "S A1 T1 U2"},
      {"the further truncation keeps groups whole",
       {sys("S"), user("U1"), asks("A0"), result("T0"), asks("A1"), result("T1"), result("T2"), user("U2")}, 10,
       20, "S A1 T1 T2 U2"},
      {"an empty window keeps the newest question", {sys("S"), user("U0"), user("U1")}, 0, 1000, "S U1"},
      {"two System messages: at least two others", {sys("S1"), sys("S2"), user("U1"), user("U2"), user("U3")},
       5, 0, "S1 S2 U2 U3"},
  };
  for (const Case& c : cases) {
    conversation out = apply_sliding_window(c.max_messages, c.max_tokens, conv(c.messages));
    EXPECT_EQ(shape(out), c.shape) << c.what;
    EXPECT_EQ(out.metadata, kMeta) << c.what;
  }
}

// About 100 tool calls in one answer used to leave only the System message:
// the window dropped the question and the whole round.
TEST(Context_manager, WindowKeepsTheQuestionAndTheNewestRound) {
  // A round is one asking message followed by `calls` results, so `round("A", 100)` has 101
  // messages. The results share the label "T" plus the round's own, as in "TA".
  auto round = [](std::string label, int calls) {
    std::vector<message> out{asks(label)};
    for (int i = 0; i < calls; ++i) out.push_back(result("T" + label));
    return out;
  };
  // `head` is taken by value, so the caller's list is left alone and the extended copy is
  // returned.
  auto with = [](std::vector<message> head, const std::vector<message>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Labels of `rounds` rounds of one call each, from `first` on.
  auto labels = [](int first, int rounds) {
    std::string out;
    // Each label starts with a blank, so the result can be appended directly to "S Q" or "Q":
    // `labels(56, 4)` gives " A56 TA56" up to " A59 TA59".
    for (int i = first; i < first + rounds; ++i) out += " A" + std::to_string(i) + " TA" + std::to_string(i);
    return out;
  };
  // One question followed by 60 rounds of two messages. With a window of 10, Q and four rounds
  // make nine messages, and a fifth round would make eleven, so the run is cut at A56.
  std::vector<message> long_run{sys("S"), user("Q")};
  for (int i = 0; i < 60; ++i) long_run = with(long_run, round("A" + std::to_string(i), 1));
  // The newest round alone is longer than the window of 100 used below, so a plain cut would fall
  // among its results, behind both the call and Q.
  const std::vector<message> wide = with({sys("S"), user("Old"), assistant("Ans"), user("Q")}, round("A", 100));

  conversation kept_whole = apply_sliding_window(100, 200000, conv(wide));
  EXPECT_EQ(kept_whole.messages.size(), 103u);  // S, Q and the round of 101 messages
  // Checking the first three messages is enough to show that Old and Ans are gone and that the
  // call still stands in front of its results.
  EXPECT_EQ(shape(conversation{{kept_whole.messages.begin(), kept_whole.messages.begin() + 3}, {}}), "S Q A");
  // A long run stays bounded: only the newest round is held beyond the window.
  EXPECT_EQ(shape(apply_sliding_window(10, 200000, conv(long_run))), "S Q" + labels(56, 4));
  // Truncation keeps them too, and never leaves fewer than its minimum.
  EXPECT_EQ(shape(truncate_conversation(true, 0, 0, conv(wide))).substr(0, 5), "S Q A");
  // Q and three rounds are seven messages. Removing one more round would leave five, below the
  // minimum of six, so the result stays one above it.
  EXPECT_EQ(shape(truncate_conversation(false, 6, 0, conv(long_run))), "Q" + labels(57, 3));
}

// A model service that answers every `complete` with `answer` and keeps the
// requests it was given.
struct Fake_model {
  // `window` 0: the service has no context_window operation.
  explicit Fake_model(Result<Types::llm_response> a, std::int64_t w = 0) : answer(std::move(a)), window(w) {}

  // The same result, a response or an error, is handed out on each call; `requests` and `models`
  // grow by one entry per call, so their sizes serve as the call count.
  Result<Types::llm_response> answer;
  std::vector<conversation> requests;
  std::vector<std::string> models;
  std::int64_t window;

  // The closures hold `this`, so the `Fake_model` must outlive the service made from it and must
  // not be moved in the meantime.
  Engine::llm_service service() {
    Engine::llm_service s;
    s.complete = [this](const Types::model_config& m, const std::vector<Types::tool_descriptor>& tools,
                        const conversation& c) -> Result<Types::llm_response> {
      // Summaries are requested without tools; a request that offers some fails the test here,
      // inside the fake.
      EXPECT_TRUE(tools.empty());
      models.push_back(m.model_name);
      requests.push_back(c);
      return answer;
    };
    s.stream = [](const Types::model_config&, const std::vector<Types::tool_descriptor>&, const conversation&,
                  const Types::stream_config&, const Engine::chunk_callback&) -> Result<Types::stream_complete> {
      // Code that streams instead of calling `complete` gets an error, so it cannot pass for a
      // successful summary.
      return std::unexpected(Types::error_category::Internal{"not used"});
    };
    s.close = [] {};
    // A negative window still installs the operation. `ResolveWindow` needs this to test a service
    // that answers with an unusable number, as opposed to one that has no answer.
    if (window != 0) s.context_window = [this] { return window; };
    return s;
  }
};

Types::model_config model(std::string name) {
  return Types::model_config{Types::model_provider::Anthropic{}, std::move(name), std::nullopt, 0.0,
                             std::nullopt, std::nullopt, std::nullopt};
}

// An absent text and an empty one are different inputs: the first makes summarizing fall back to
// truncation, the second still gives a summary message.
Types::llm_response answer(std::optional<std::string> text) {
  return Types::llm_response{std::move(text), std::nullopt, std::nullopt, Types::finish_reason::Stop,
                             Types::usage_stats{5, 6, 11, 0, 0, 0}, "m"};
}

struct Recorder {
  std::vector<Types::event> events;
  event_callback callback() {
    // The callback writes through `this`, so the recorder has to stay alive for as long as the
    // callback may be called.
    return [this](const Types::event& e) { events.push_back(e); };
  }
};

// Six messages over budget, the tool result at 2 answering the call at 1.
std::vector<message> six() {
  return {user("U0"), asks("A1"), result("T2"), user("U3"), assistant("A4"), user("U5")};
}

TEST(Context_manager, SummarizeKeepsToolResultsWithTheirCall) {
  Fake_model fake{answer("the gist")};
  auto service = fake.service();
  Recorder recorder;
  // The newest four messages would start at T2, whose call is A1, so the cut moves back by one and
  // only U0 is summarized. Five messages are therefore kept behind the summary.
  auto out = apply_summarize(10, model("summ"), conv(six()), &service, recorder.callback());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(shape(*out), "[Conversation Summary]\nthe gist A1 T2 U3 A4 U5");
  EXPECT_EQ(out->messages[0].role, message_role::System);
  EXPECT_EQ(out->metadata, kMeta);

  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.models, std::vector<std::string>{"summ"});
  const conversation& request = fake.requests[0];
  ASSERT_EQ(request.messages.size(), 2u);
  // The conversation's own metadata goes to the result, not into the request for the summary.
  EXPECT_TRUE(request.metadata.empty());
  EXPECT_EQ(request.messages[0].role, message_role::System);
  EXPECT_EQ(Message::text_of_message(request.messages[0]),
            "You are a helpful assistant that summarizes conversations concisely.");
  EXPECT_EQ(request.messages[1].role, message_role::User);
  // The prompt contains the summarized part and nothing of the kept messages. U0 appears with its
  // role and its full 40 bytes, two of label and 38 dots.
  EXPECT_EQ(Message::text_of_message(request.messages[1]),
            "Summarize the following conversation, preserving key facts, decisions, and context needed for "
            "continuation:\n\n[User]: U0" +
                std::string(38, '.'));

  ASSERT_EQ(recorder.events.size(), 2u);
  // `get_if` gives null when an event has another type, and the assertion below then ends the test
  // before either pointer is used.
  const auto* sent = std::get_if<Types::event::Llm_request_sent>(&recorder.events[0]);
  const auto* received = std::get_if<Types::event::Llm_response_received>(&recorder.events[1]);
  ASSERT_TRUE(sent && received);
  EXPECT_EQ(sent->model, "summ");
  // The shared `task_id` is what lets a listener match a response to its request.
  EXPECT_EQ(sent->task_id, received->task_id);
  EXPECT_EQ(received->usage, (Types::usage_stats{5, 6, 11, 0, 0, 0}));
}

TEST(Context_manager, SummarizeFallbacksAndEvents) {
  struct Case {
    const char* what;
    std::vector<message> messages;
    std::int64_t max_tokens;
    bool with_service;
    bool with_model;
    Result<Types::llm_response> answer;
    std::string shape;
    std::size_t calls;
    std::size_t events;
  };
  // The total is 10 + 2 * 2000 + 4 * 10 = 4050 tokens. The fallback drops U1 alone and stops at
  // 2050, far above the 10 given in the cases: it works with the fixed budget of 4000, not with
  // the strategy's `max_tokens`.
  std::vector<message> many = {sys("S"), user("U1", 8000), user("U2", 8000), user("U3"), user("U4"),
                               user("U5"), user("U6")};
  const auto ok = answer("sum");
  const Result<Types::llm_response> error = std::unexpected(Types::error_category::Timeout{});
  // The number of events shows how far each case got: none when the model is not asked, one when
  // the call fails, two when a response arrives, even one without text. With the results reaching
  // back to the start, the cut moves to index 0, nothing older is left to summarize, and the
  // conversation stays as it is.
  const Case cases[] = {
      {"within budget", six(), 1000, true, true, ok, "U0 A1 T2 U3 A4 U5", 0, 0},
      {"exactly four messages", {user("U0"), user("U1"), user("U2"), user("U3")}, 0, true, true, ok,
       "U0 U1 U2 U3", 0, 0},
      {"all tool results back to the start", {user("U0"), result("T1"), result("T2"), result("T3"), result("T4")}, 0,
       true, true, ok, "U0 T1 T2 T3 T4", 0, 0},
      {"no service: truncation", many, 10, false, true, ok, "S U2 U3 U4 U5 U6", 0, 0},
      {"no model: truncation", many, 10, true, false, ok, "S U2 U3 U4 U5 U6", 0, 0},
      {"model error: truncation, request event only", many, 10, true, true, error, "S U2 U3 U4 U5 U6", 1, 1},
      {"no text: truncation after both events", many, 10, true, true, answer(std::nullopt),
       "S U2 U3 U4 U5 U6", 1, 2},
      {"empty text still summarizes", six(), 10, true, true, answer(""), "[Conversation Summary]\n A1 T2 U3 A4 U5",
       1, 2},
  };
  for (const Case& c : cases) {
    // A new fake and recorder for each case keep the counts of calls and events from adding up
    // across the table.
    Fake_model fake{c.answer};
    auto service = fake.service();
    Recorder recorder;
    auto summary_model = c.with_model ? std::optional(model("summ")) : std::nullopt;
    auto out = apply_summarize(c.max_tokens, summary_model, conv(c.messages),
                               c.with_service ? &service : nullptr, recorder.callback());
    // A failing model is not passed on as an error: the caller still receives a conversation,
    // shortened by truncation.
    ASSERT_TRUE(out.has_value()) << c.what;
    EXPECT_EQ(shape(*out), c.shape) << c.what;
    EXPECT_EQ(fake.requests.size(), c.calls) << c.what;
    EXPECT_EQ(recorder.events.size(), c.events) << c.what;
  }
  // Without a callback nothing is reported and the summary is made all the same.
  Fake_model fake{answer("quiet")};
  auto service = fake.service();
  // A null callback must be tolerated, since reporting is optional and the summary does not depend
  // on it.
  auto out = apply_summarize(10, model("summ"), conv(six()), &service, nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(shape(*out), "[Conversation Summary]\nquiet A1 T2 U3 A4 U5");
}

TEST(Context_manager, StrategyDispatch) {
  using S = Types::context_strategy;
  Fake_model fake{answer("sum")};
  auto service = fake.service();
  // These are 6020 tokens, over the fixed budget of 4000, with four messages besides the System
  // one.
  std::vector<message> messages = {sys("S"), user("U1", 8000), user("U2", 8000), user("U3", 8000), user("U4")};
  struct Case {
    S strategy;
    std::string shape;
  };
  // Truncation leaves 4010 tokens after U1 and so drops U2 too. Without a model, the fallback
  // changes nothing although the total is over 4000, because it does not go below four non-System
  // messages. With a model, S is the one message older than the newest four, so the summary takes
  // its place.
  const Case cases[] = {
      {S::Truncate_oldest{false, 1}, "U3 U4"},
      {S::Sliding_window{2, 100000}, "S U3 U4"},
      {S::Summarize{100000, model("summ")}, "S U1 U2 U3 U4"},
      {S::Summarize{10, std::nullopt}, "S U1 U2 U3 U4"},
      {S::Summarize{10, model("summ")}, "[Conversation Summary]\nsum U1 U2 U3 U4"},
  };
  for (const Case& c : cases) {
    auto out = apply_strategy(c.strategy, conv(messages), &service, nullptr);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(shape(*out), c.shape) << Types::context_strategy_to_json(c.strategy).dump();
  }
}

TEST(Context_manager, DefaultContextWindows) {
  // Case is ignored, and the more specific name has to win over the shorter one it begins with:
  // "gpt-4-turbo-preview" gives 128000, not the 8192 of "gpt-4-0613". Unknown and empty names get
  // 8000.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"GPT-4o-mini", 128000},
      {"gpt-4-0613", 8192},
      {"gpt-4-turbo-preview", 128000},
      {"gpt-3.5-turbo-16k", 16385},
      {"llama3", 8000},
      {"claude-3-haiku-20240307", 100000},
      {"claude-3-5-haiku-latest", 200000},
      {"claude-sonnet-4-20250514", 200000},
      {"o1-preview", 200000},
      {"", 8000},
  };
  for (const auto& [name, tokens] : cases) EXPECT_EQ(default_context_window(name), tokens) << name;
}

TEST(Context_manager, ResolveWindow) {
  Fake_model none{answer("x")};
  EXPECT_EQ(resolve_context_window(none.service(), "gpt-4o", std::nullopt), 128000);
  // An explicit window is returned as given, even 0; `should_compress` is what later treats 0 as
  // having no window size.
  EXPECT_EQ(resolve_context_window(none.service(), "gpt-4o", 0), 0);
  // A negative answer from the service is ignored and the default for the model's name is used
  // instead.
  Fake_model zero{answer("x"), -1};
  EXPECT_EQ(resolve_context_window(zero.service(), "gpt-4o", std::nullopt), 128000);
  Fake_model told{answer("x"), 5000};
  EXPECT_EQ(resolve_context_window(told.service(), "gpt-4o", std::nullopt), 5000);
  // The order of precedence is the explicit value, then the service's answer, then the default by
  // name.
  EXPECT_EQ(resolve_context_window(told.service(), "gpt-4o", 42), 42);
}

TEST(Context_manager, ShouldCompressTable) {
  using R = Types::context_compression_skip_reason;
  Fake_model fake{answer("x")};
  const auto service = fake.service();
  const conversation c = conv({user("U", 28000)});  // 7000 tokens, 8400 with margin
  struct Case {
    std::optional<double> threshold;
    std::optional<std::int64_t> cooldown;
    std::int64_t since;
    std::optional<std::int64_t> window;
    compression_decision decision;
  };
  // The ratio is 8400 / 10000 = 0.84, which passes 0.8 but not 0.85. A cooldown of 5 with 2
  // elapsed reports the 3 still to go and ends once 5 have passed. No threshold means no
  // compression, and no reason is given. In the last row the unknown model falls back to 8000, so
  // the ratio is 1.05.
  const Case cases[] = {
      {std::nullopt, 5, 0, 10000, {false, std::nullopt}},
      {0.8, std::nullopt, 0, 10000, {true, std::nullopt}},
      {0.85, std::nullopt, 0, 10000, {false, R::Below_threshold{0.84}}},
      {0.8, 5, 2, 10000, {false, R::Cooldown_active{3}}},
      {0.8, 5, 5, 10000, {true, std::nullopt}},
      {0.8, std::nullopt, 0, 0, {false, R::No_window_size{}}},
      {0.8, std::nullopt, 0, -3, {false, R::No_window_size{}}},
      {1.1, std::nullopt, 0, std::nullopt, {false, R::Below_threshold{8400.0 / 8000.0}}},
  };
  for (const Case& k : cases) {
    auto d = should_compress(k.threshold, k.cooldown, service, "unknown-model", c, k.since, k.window);
    // An unset threshold or window is printed as -1 in the failure message, which merely
    // identifies the row.
    EXPECT_EQ(d, k.decision) << k.threshold.value_or(-1) << " " << k.window.value_or(-1);
  }
}

TEST(Context_manager, DefaultSummarizeTarget) {
  // 8040 tokens: above the floor of 8000; window / 8 decides above a window of 64000.
  std::vector<message> messages = {user("U0", 32000), user("U1"), user("U2"), user("U3"), user("U4")};
  struct Case {
    std::int64_t window;
    bool summarized;
  };
  // 16000 / 8 = 2000 is raised to the floor of 8000, below the 8040 in use, so a summary is made.
  // 64100 / 8 is about 8012, still below; 64400 / 8 = 8050 is above, so the conversation fits and
  // the model is not called.
  for (const Case& c : {Case{16000, true}, Case{64100, true}, Case{64400, false}}) {
    Fake_model fake{answer("sum")};
    auto service = fake.service();
    Recorder recorder;
    auto out = apply_default_summarize(service, model("main"), c.window, recorder.callback(), conv(messages));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(fake.requests.size(), c.summarized ? 1u : 0u) << c.window;
    // The summary is requested from the model passed in, here "main", as this call takes no
    // separate summary model.
    EXPECT_EQ(fake.models, c.summarized ? std::vector<std::string>{"main"} : std::vector<std::string>{});
    EXPECT_EQ(recorder.events.size(), c.summarized ? 2u : 0u);
  }
}

}  // namespace
}  // namespace vey::Context_manager
