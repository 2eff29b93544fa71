// Proposing, planning and placing prompt-cache breakpoints.
#include <gtest/gtest.h>

#include <vector>

#include "core/engine/cache_breakpoint.hpp"
#include "core/types/message.hpp"

namespace vey::Cache_breakpoint {
namespace {

using Location = Types::breakpoint_location;
using Types::cache_ttl;
using Types::content_block;
using Types::message;
using Types::message_role;

// Both marks are Ephemeral and differ in nothing but their TTL, so a failed comparison between
// them points to the wrong lifetime having been applied.
const Types::cache_control kFive{Types::cache_control_type::Ephemeral, cache_ttl::Five_min};
const Types::cache_control kHour{Types::cache_control_type::Ephemeral, cache_ttl::One_hour};

content_block text(std::string s, std::optional<Types::cache_control> mark = std::nullopt) {
  return content_block::Text_block{std::move(s), mark};
}

message msg(message_role role, std::vector<content_block> blocks) {
  return message{role, std::move(blocks), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

Types::tool_descriptor tool(std::string name, std::optional<Types::cache_control> mark) {
  Types::tool_descriptor t;
  t.name = std::move(name);
  t.input_schema = Json::object();
  t.cache_control = mark;
  return t;
}

// Without a limit `cache_capabilities` stays unset, so the planner meets a service that lacks the
// operation. With one, the operation answers with that number unaltered, negative values included.
Engine::llm_service service_with_limit(std::optional<std::int64_t> limit) {
  Engine::llm_service s;
  if (limit) {
    // The number is copied into the lambda because the lambda runs after this function has
    // returned, when `limit` no longer exists.
    s.cache_capabilities = [n = *limit] { return Engine::cache_capabilities{true, n}; };
  }
  return s;
}

// The expected plans rely on the ranking these constants give: the system candidate goes first,
// then the tools, then the message.
const breakpoint_candidate kSystem{Location::System{}, cache_ttl::Five_min, kSystemTokens, kSystemPriority};
const breakpoint_candidate kMessage{Location::Message{3, 0}, cache_ttl::Five_min, kMessageTokens,
                                    kMessagePriority};
// The two tool candidates tie in tokens and priority and differ in index and TTL, so the plan
// table also shows how a tie is settled: the one earlier in the input stays ahead.
const breakpoint_candidate kTool0{Location::Tool{0}, cache_ttl::One_hour, kToolTokens, kToolPriority};
const breakpoint_candidate kTool1{Location::Tool{1}, cache_ttl::Five_min, kToolTokens, kToolPriority};

TEST(Cache_breakpoint, Candidates) {
  // The last User message is at index 3 and its last block at index 1, which gives `Message{3,
  // 1}`. The Tool message after it does not take its place.
  Types::conversation c{{msg(message_role::System, {text("sys")}), msg(message_role::User, {text("q1")}),
                         msg(message_role::Assistant, {text("a")}),
                         msg(message_role::User, {text("q2"), text("q2b")}),
                         msg(message_role::Tool, {text("r")})},
                        {}};
  // A tool becomes a candidate when its own mark carries a TTL, and it keeps that TTL instead of
  // the call's. So "b" (no mark) and "c" (a mark without TTL) give nothing, while "d" stays at
  // five minutes in a one-hour call.
  std::vector<Types::tool_descriptor> tools = {
      tool("a", kHour), tool("b", std::nullopt),
      tool("c", Types::cache_control{Types::cache_control_type::Ephemeral, std::nullopt}), tool("d", kFive)};
  auto out = Engine::build_breakpoint_candidates(cache_ttl::One_hour, tools, c);
  // The comparison includes order: message, system, then tools in list order. `Tool{3}` is the
  // position in `tools`, not among the marked ones, so skipped tools still count.
  std::vector<breakpoint_candidate> expected = {
      {Location::Message{3, 1}, cache_ttl::One_hour, 200, 10},
      {Location::System{}, cache_ttl::One_hour, 1000, 100},
      {Location::Tool{0}, cache_ttl::One_hour, 500, 60},
      {Location::Tool{3}, cache_ttl::Five_min, 500, 60},
  };
  EXPECT_EQ(out, expected);

  // The last User message without blocks gives no candidate, even when an
  // earlier one has blocks; no System message, no system candidate.
  Types::conversation no_content{{msg(message_role::User, {text("q1")}), msg(message_role::User, {})}, {}};
  EXPECT_TRUE(Engine::build_breakpoint_candidates(cache_ttl::Five_min, {}, no_content).empty());
}

TEST(Cache_breakpoint, PlanTable) {
  using D = Types::drop_reason;
  // The message comes first here though it ranks last, so the expected plans show whether sorting
  // took place: unsupported candidates are listed in this input order, kept and over-budget ones
  // by priority.
  const std::vector<breakpoint_candidate> all = {kMessage, kSystem, kTool0, kTool1};
  struct Case {
    const char* what;
    std::optional<std::int64_t> maximum;
    std::optional<std::int64_t> provider;
    plan expected;
  };
  // A limit of zero or less reports `Unsupported_by_provider`, while a positive limit that is too
  // small reports `Over_budget`. With limit 2, system and tool 0 are kept, and tool 1 and the
  // message are over budget.
  const Case cases[] = {
      {"provider says nothing",
       std::nullopt,
       std::nullopt,
       {{},
        {{kMessage, D::Unsupported_by_provider},
         {kSystem, D::Unsupported_by_provider},
         {kTool0, D::Unsupported_by_provider},
         {kTool1, D::Unsupported_by_provider}}}},
      {"limit 1", std::nullopt, 1, {{kSystem}, {{kTool0, D::Over_budget}, {kTool1, D::Over_budget}, {kMessage, D::Over_budget}}}},
      {"limit 2", std::nullopt, 2, {{kSystem, kTool0}, {{kTool1, D::Over_budget}, {kMessage, D::Over_budget}}}},
      {"room for all", std::nullopt, 9, {{kSystem, kTool0, kTool1, kMessage}, {}}},
      {"negative limit", std::nullopt, -1,
       {{},
        {{kMessage, D::Unsupported_by_provider},
         {kSystem, D::Unsupported_by_provider},
         {kTool0, D::Unsupported_by_provider},
         {kTool1, D::Unsupported_by_provider}}}},
      {"maximum wins over the provider", 1, 4,
       {{kSystem}, {{kTool0, D::Over_budget}, {kTool1, D::Over_budget}, {kMessage, D::Over_budget}}}},
      {"maximum 0", 0, 4,
       {{},
        {{kMessage, D::Unsupported_by_provider},
         {kSystem, D::Unsupported_by_provider},
         {kTool0, D::Unsupported_by_provider},
         {kTool1, D::Unsupported_by_provider}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_breakpoints(c.maximum, service_with_limit(c.provider), all), c.expected) << c.what;
  }
  // With no candidates there is nothing to keep or drop, so the plan is empty even though the
  // provider has room for three.
  EXPECT_EQ(plan_breakpoints(std::nullopt, service_with_limit(3), {}), plan{});
}

TEST(Cache_breakpoint, ApplyMarksKeptCandidates) {
  // The data covers the edge cases of marking: two System messages with blocks, one without, and a
  // User block that already has a one-hour mark, which must survive because no candidate names it.
  const Types::conversation c{{msg(message_role::System, {text("s1a"), text("s1b")}),
                               msg(message_role::User, {text("u", kHour), text("u2")}),
                               msg(message_role::System, {text("s2")}), msg(message_role::System, {})},
                              {{"k", Json(1)}}};
  // One system candidate marks the last block of each System message that has blocks, while a
  // message candidate marks exactly the block its two indices name.
  auto marked = Engine::apply_breakpoints(cache_ttl::Five_min,
                                          {kSystem, {Location::Message{1, 1}, cache_ttl::One_hour, 0, 0}}, c);
  // Starting from a copy of the input means that the metadata, the empty System message and the
  // blocks not replaced below must come back unchanged.
  Types::conversation expected = c;
  expected.messages[0].content_blocks[1] = text("s1b", kFive);
  expected.messages[1].content_blocks[1] = text("u2", kFive);  // the call's TTL, not the candidate's
  expected.messages[2].content_blocks[0] = text("s2", kFive);
  EXPECT_EQ(marked, expected);

  // Tool candidates mark nothing; nothing kept leaves it unchanged.
  EXPECT_EQ(Engine::apply_breakpoints(cache_ttl::One_hour, {kTool0}, c), c);
  EXPECT_EQ(Engine::apply_breakpoints(cache_ttl::One_hour, {}, c), c);
  // A candidate past the conversation's end marks nothing.
  EXPECT_EQ(Engine::apply_breakpoints(cache_ttl::One_hour, {{Location::Message{1, 5}, cache_ttl::One_hour, 0, 0}}, c),
            c);
}

TEST(Cache_breakpoint, SetCacheControlOnEveryBlockKind) {
  // Two blocks start with a mark and two without, so setting is checked both as replacing and as
  // adding, and clearing both as removing and as leaving alone.
  const std::vector<content_block> blocks = {
      text("t", kHour),
      content_block::Tool_use_block{"id", "n", Json::object({{"a", 1}}), std::nullopt},
      content_block::Tool_result_block{"id", "r", kHour},
      content_block::Image_block{Types::image_source::Url{"u"}, "image/png", "d", std::nullopt},
  };
  const std::vector<content_block> marked = {
      text("t", kFive),
      content_block::Tool_use_block{"id", "n", Json::object({{"a", 1}}), kFive},
      content_block::Tool_result_block{"id", "r", kFive},
      content_block::Image_block{Types::image_source::Url{"u"}, "image/png", "d", kFive},
  };
  const std::vector<content_block> cleared = {
      text("t"),
      content_block::Tool_use_block{"id", "n", Json::object({{"a", 1}}), std::nullopt},
      content_block::Tool_result_block{"id", "r", std::nullopt},
      content_block::Image_block{Types::image_source::Url{"u"}, "image/png", "d", std::nullopt},
  };
  // The three lists run in parallel, so a new block kind needs an entry at the same index in each
  // of them.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(Engine::set_cache_control(kFive, blocks[i]), marked[i]) << i;
    EXPECT_EQ(Engine::set_cache_control(std::nullopt, blocks[i]), cleared[i]) << i;
  }
}

TEST(Cache_breakpoint, MarkToolAndMessage) {
  auto t = mark_tool(cache_ttl::One_hour, tool("x", std::nullopt));
  EXPECT_EQ(t.cache_control, kHour);
  EXPECT_EQ(t.name, "x");
  // Of two blocks the last alone gets the mark. A message without blocks has no place for one and
  // comes back as it was.
  const message two = msg(message_role::User, {text("a"), text("b")});
  EXPECT_EQ(mark_message(cache_ttl::Five_min, two), msg(message_role::User, {text("a"), text("b", kFive)}));
  const message none = msg(message_role::User, {});
  EXPECT_EQ(mark_message(cache_ttl::Five_min, none), none);
}

TEST(Cache_breakpoint, EndsWith) {
  EXPECT_TRUE(Engine::ends_with("text", ""));
  EXPECT_TRUE(Engine::ends_with("text", "xt"));
  // A suffix longer than the text must give false; this guards against the length difference
  // wrapping around in an unsigned subtraction.
  EXPECT_FALSE(Engine::ends_with("xt", "text"));
  EXPECT_FALSE(Engine::ends_with("text", "te"));
}

}  // namespace
}  // namespace vey::Cache_breakpoint
