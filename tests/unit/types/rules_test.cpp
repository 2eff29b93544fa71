// The reading and writing rules shared by every derived converter.
#include <gtest/gtest.h>

#include "cases.hpp"
#include "core/types/types.hpp"

namespace vey::Types {
namespace {

using testing::Bad;
using testing::Good;
using testing::parse;

// Reading depends on the keys alone, so both texts give equal records. Writing uses one fixed
// order, id, name, arguments, whatever order was read.
TEST(Types_rules, RecordMembersInAnyOrder) {
  auto a = tool_call_of_json(parse(R"({"id":"c1","name":"t","arguments":{}})"));
  auto b = tool_call_of_json(parse(R"({"arguments":{},"name":"t","id":"c1"})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, (tool_call{"c1", "t", Json::object()}));
  EXPECT_EQ(tool_call_to_json(*b).dump(), R"({"id":"c1","name":"t","arguments":{}})");
}

// The field holds a JSON value, and null is such a value, so it is stored as it stands. Leaving
// the key out is another matter: kBadRules has that text refused with Types.tool_call.arguments.
TEST(Types_rules, AnyJsonValueFieldTakesNull) {
  auto r = tool_call_of_json(parse(R"({"id":"c1","name":"t","arguments":null})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->arguments.is_null());
}

// A later occurrence replaces an earlier one together with its fault: id 5 would be refused alone,
// but "c1" after it makes the record good. In the opposite order, "c1" and then 5, the record is
// refused, as a row of kBadRules shows.
TEST(Types_rules, LastOccurrenceOfAKeyCounts) {
  auto r = tool_call_of_json(parse(R"({"id":5,"id":"c1","name":"t","arguments":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "c1");
  auto s = tool_call_of_json(parse(R"({"id":"c1","name":"t","name":"u","arguments":1})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "u");
}

// The integer 2 becomes 2.0, and the 30-digit integer, far beyond the integer range, becomes the
// nearest double. A field that takes floats thus accepts any of these number forms, while an
// integer field such as buffer_size takes only an integer in range.
TEST(Types_rules, FloatsAcceptIntegersAndBigIntegers) {
  auto r = stream_config_of_json(parse(
      R"({"chunk_timeout":2,"total_timeout":123456789012345678901234567890,"buffer_size":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunk_timeout, 2.0);
  ASSERT_TRUE(r->total_timeout);
  EXPECT_EQ(*r->total_timeout, 123456789012345678901234567890.0);
  // The original spelling is not kept: the big integer comes back as 1.2345678901234568e+29,
  // digits enough to read the same double again.
  EXPECT_EQ(stream_config_to_json(*r).dump(),
            R"({"chunk_timeout":2.0,"total_timeout":1.2345678901234568e+29,"buffer_size":1})");
}

// The limits are 2^62 - 1 and -2^62, narrower than a 64-bit integer. One step beyond either,
// 4611686018427387904 or -4611686018427387905, is refused for buffer_size in kBadRules.
TEST(Types_rules, IntegersCoverTheWholeRange) {
  auto r = usage_stats_of_json(parse(
      R"({"prompt_tokens":4611686018427387903,"completion_tokens":-4611686018427387904,)"
      R"("total_tokens":0,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->prompt_tokens, Json::kIntMax);
  EXPECT_EQ(r->completion_tokens, Json::kIntMin);
}

// For an optional field null means absent, while [] and "" are values that happen to be empty. The
// reader must keep the two apart and the writer must give each back, or a message would change on
// its way through storage. The presence of each optional is asserted before it is dereferenced.
TEST(Types_rules, EmptyAndAbsentStayApart) {
  auto present = message_of_json(parse(
      R"({"role":["Assistant"],"content_blocks":[],"tool_calls":[],"tool_call_id":null,"name":"","reasoning_content":null})"));
  ASSERT_TRUE(present);
  ASSERT_TRUE(present->tool_calls);
  EXPECT_TRUE(present->tool_calls->empty());
  ASSERT_TRUE(present->name);
  EXPECT_EQ(*present->name, "");
  EXPECT_FALSE(present->tool_call_id);
  EXPECT_EQ(message_to_json(*present).dump(),
            R"({"role":["Assistant"],"content_blocks":[],"tool_calls":[],"tool_call_id":null,"name":"","reasoning_content":null})");
}

// Metadata is a list of pairs and not a map, so the rule that the last key wins does not apply
// here. Both pairs under "k" survive, with 1 before 2, in the text and in the value read back.
TEST(Types_rules, RepeatedPairKeysKeptInOrder) {
  conversation c{{}, {{"k", Json(1)}, {"k", Json(2)}}};
  std::string text = conversation_to_json(c).dump();
  EXPECT_EQ(text, R"({"messages":[],"metadata":[["k",1],["k",2]]})");
  auto back = conversation_of_json(parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// The converter returns a plain Json and cannot report a failure, so infinity passes through it.
// The refusal comes from write(), which returns no value, while write_indented() still gives a
// text with Infinity in it. Code that needs valid JSON has to check the result of write().
TEST(Types_rules, NonFiniteFloatPassesIntoTheValue) {
  approval_pending_info info{"r", "a", "t", std::numeric_limits<double>::infinity()};
  Json j = approval_pending_info_to_json(info);
  EXPECT_FALSE(j.write().has_value());
  EXPECT_NE(j.write_indented().find("Infinity"), std::string::npos);
}

// Deep trees read, write, compare and free without exhausting the stack.
TEST(Types_rules, DeepExpressionTree) {
  // The wrappers take kMaxDepth - 1 levels and the innermost ["Variable","x"] takes the last one,
  // so the text is exactly as deep as the limit. One more wrapper would go past it.
  const int depth = Json::kMaxDepth - 1;
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"(["Not",)";
  text += R"(["Variable","x"])";
  // These brackets close the Not arrays only, since the innermost array has already closed itself.
  text.append(depth, ']');
  auto e = expression_of_json(parse(text));
  ASSERT_TRUE(e);
  EXPECT_EQ(expression_to_json(*e).dump(), text);
  // The copy and the comparison each go through the full depth, and both trees are then destroyed
  // when the test ends.
  expression copy = *e;
  EXPECT_TRUE(copy == *e);
}

// Each row gives a type's converters, a text and the exact refusal. With several faults in one
// record the last field in declaration order is named: id 5 and name 6 give Types.tool_call.name.
// An unknown key outranks them, so id 5 with "extra" gives only Types.tool_call. In a pair the
// second element speaks first: [1,["x"]] fails as Types.bash_confirm_policy, and only with a good
// policy does the key 1 show up as the patterns field.
const Bad kBadRules[] = {
    // Records: the last missing or bad field in declaration order.
    {VEY_RW(tool_call), R"({"id":"c1","name":"t"})", "Types.tool_call.arguments"},
    {VEY_RW(tool_call), R"({})", "Types.tool_call.arguments"},
    {VEY_RW(tool_call), R"({"id":5,"name":"t","arguments":null})", "Types.tool_call.id"},
    {VEY_RW(tool_call), R"({"id":"c1","id":5,"name":"t","arguments":1})", "Types.tool_call.id"},
    {VEY_RW(tool_call), R"({"id":5,"name":6,"arguments":1})", "Types.tool_call.name"},
    // An unknown key ends the reading at once, wherever it stands.
    {VEY_RW(tool_call), R"({"id":"c1","name":"t","arguments":1,"extra":0})", "Types.tool_call"},
    {VEY_RW(tool_call), R"({"extra":0})", "Types.tool_call"},
    {VEY_RW(tool_call), R"({"id":5,"extra":0})", "Types.tool_call"},
    {VEY_RW(tool_call), R"({"Id":"c1","name":"t","arguments":1})", "Types.tool_call"},
    {VEY_RW(tool_call), R"([])", "Types.tool_call"},
    {VEY_RW(tool_call), R"(null)", "Types.tool_call"},
    // Optional fields must be present, null meaning absent.
    {VEY_RW(model_config),
     R"({"provider":["Openai"],"model_name":"m","temperature":0.7,"max_tokens":null,"top_p":null,"stop_sequences":null})",
     "Types.model_config.api_base"},
    // Integers: no float, no big integer.
    {VEY_RW(stream_config), R"({"chunk_timeout":30,"total_timeout":null,"buffer_size":4096.0})",
     "Types.stream_config.buffer_size"},
    {VEY_RW(stream_config), R"({"chunk_timeout":30,"total_timeout":null,"buffer_size":4611686018427387904})",
     "Types.stream_config.buffer_size"},
    {VEY_RW(stream_config), R"({"chunk_timeout":30,"total_timeout":null,"buffer_size":-4611686018427387905})",
     "Types.stream_config.buffer_size"},
    {VEY_RW(stream_config), R"({"chunk_timeout":"30","total_timeout":null,"buffer_size":1})",
     "Types.stream_config.chunk_timeout"},
    {VEY_RW(stream_config), R"({"chunk_timeout":30,"total_timeout":true,"buffer_size":1})",
     "Types.stream_config.total_timeout"},
    // Lists: the first bad element decides; a non-array takes the field's text.
    {VEY_RW(model_config),
     R"({"provider":["Openai"],"model_name":"m","api_base":null,"temperature":0.7,"max_tokens":null,"top_p":null,"stop_sequences":["a",1,true]})",
     "Types.model_config.stop_sequences"},
    {VEY_RW(model_config),
     R"({"provider":["Openai"],"model_name":"m","api_base":null,"temperature":0.7,"max_tokens":null,"top_p":null,"stop_sequences":"a"})",
     "Types.model_config.stop_sequences"},
    // A nested type's refusal passes up unchanged; a later bad field wins.
    {VEY_RW(conversation), R"({"messages":[{"role":["User"]}],"metadata":[]})", "Types.message.reasoning_content"},
    {VEY_RW(conversation), R"({"messages":[{"role":["User"]}],"metadata":5})", "Types.conversation.metadata"},
    // Pairs: exactly two elements, the second read first.
    {VEY_RW(conversation), R"({"messages":[],"metadata":{"k":1}})", "Types.conversation.metadata"},
    {VEY_RW(conversation), R"({"messages":[],"metadata":[["k"]]})", "Types.conversation.metadata"},
    {VEY_RW(conversation), R"({"messages":[],"metadata":[[1,"v"]]})", "Types.conversation.metadata"},
    {VEY_RW(conversation), R"({"messages":[],"metadata":[["k",1,2]]})", "Types.conversation.metadata"},
    {VEY_RW(bash_confirm_config), R"({"default_policy":["Never"],"patterns":[[1,["x"]]]})",
     "Types.bash_confirm_policy"},
    {VEY_RW(bash_confirm_config), R"({"default_policy":["Never"],"patterns":[[1,["Never"]]]})",
     "Types.bash_confirm_config.patterns"},
    // Variants: exact name, exact length, arguments from the last.
    {VEY_RW(error_category), R"("Timeout")", "Types.error_category"},
    {VEY_RW(error_category), R"(["Timeout","x"])", "Types.error_category"},
    {VEY_RW(error_category), R"(["timeout"])", "Types.error_category"},
    {VEY_RW(error_category), R"([])", "Types.error_category"},
    {VEY_RW(error_category), R"([5])", "Types.error_category"},
    {VEY_RW(error_category), R"({"Timeout":null})", "Types.error_category"},
    {VEY_RW(error_category), R"(["Internal",5])", "Types.error_category"},
    {VEY_RW(error_category), R"(["Internal"])", "Types.error_category"},
    {VEY_RW(error_category), R"(["Internal","a","b"])", "Types.error_category"},
    {VEY_RW(expression), R"(["Equals",["Bad"],["Worse"]])", "Types.expression"},
    {VEY_RW(handler_result), R"(["Error",{"category":["Nope"],"message":5,"retryable":false,"metadata":[]}])",
     "Types.handler_result.message"},
    // Closed sets written out as a field's type carry the field's text...
    {VEY_RW(model_config),
     R"({"provider":["Custom",1],"model_name":"m","api_base":null,"temperature":0.7,"max_tokens":null,"top_p":null,"stop_sequences":null})",
     "Types.model_config.provider"},
    // ...but a nested named type still speaks for itself.
    {VEY_RW(cache_control), R"({"type_":["Ephemeral"],"ttl":["five_min"]})", "Types.cache_ttl"},
};

TEST(Types_rules, Refusals) {
  for (const Bad& c : kBadRules) check(c);
}

// These texts are already in the written form, so reading and writing must give them back
// unchanged. The last row shows that the converters check types and not sense: a total_timeout of
// -2.5 and the lowest possible buffer_size both pass.
const Good kGoodRules[] = {
    {VEY_RW(error_category), R"(["Timeout"])"},
    {VEY_RW(error_category), R"(["Rate_limited"])"},
    {VEY_RW(error_category), R"(["Embedding_unsupported"])"},
    {VEY_RW(error_category), R"(["Invalid_input","bad"])"},
    {VEY_RW(error_category), R"(["External_failure",""])"},
    {VEY_RW(error_category), R"(["Permission_denied","no"])"},
    {VEY_RW(error_category), R"(["Internal","boom"])"},
    {VEY_RW(stream_config), R"({"chunk_timeout":30.0,"total_timeout":null,"buffer_size":4096})"},
    {VEY_RW(stream_config), R"({"chunk_timeout":0.1,"total_timeout":-2.5,"buffer_size":-4611686018427387904})"},
};

TEST(Types_rules, CanonicalForms) {
  for (const Good& c : kGoodRules) check(c);
}

}  // namespace
}  // namespace vey::Types
