/*
 * Checks that Checkpoint_text writes a workflow checkpoint as the same bytes as the general JSON
 * converter, and that it reports checkpoints whose stored form could not be used. A writer is made
 * from a workflow id and variables, then takes the step path, results and roles of one checkpoint
 * after another. Numbers JSON cannot carry make make() or write() fail, whereas text nested too
 * deep is still written and reported by too_deep() afterwards. The static unstorable() judges a
 * whole checkpoint without a writer, and the tests hold the two verdicts on depth against each
 * other.
 */
#include "storage/checkpoint_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vey {
namespace {

struct Checkpoint_case {
  const char* name;
  Types::workflow_checkpoint checkpoint;
};

// The checkpoints of one run share its workflow id and variables; the others
// change from one checkpoint to the next.
Types::workflow_checkpoint at(const Types::workflow_checkpoint& run, std::vector<std::int64_t> path,
                              std::vector<Json> results, std::optional<std::vector<std::string>> roles) {
  auto out = run;
  out.step_path = std::move(path);
  out.step_results = std::move(results);
  out.allowed_roles = std::move(roles);
  return out;
}

TEST(Checkpoint_text, WritesTheBytesOfTheConverter) {
  const Types::workflow_checkpoint plain{.workflow_id = "wf", .variables = {{"who", Json("Ann")}}};
  // Variables are a list of pairs, so order and the repeated "who" must survive; an object keyed
  // by name would lose one of them. The id mixes a quote, a backslash, control characters and
  // UTF-8, and "huge" is an integer wider than 64 bits.
  const Types::workflow_checkpoint awkward{
      .workflow_id = "w\"\\ \n\x01 \xc3\xa9",
      .variables = {{"big", Json(std::string(5000, 'b'))},
                    {"nested", *Json::parse(R"({"a":[1,-2.5,1e300,null,true,{"":"\"\t"}],"b":{}})")},
                    {"huge", *Json::parse("123456789012345678901234567890")},
                    {"", Json::array()},
                    {"who", Json("shadowed twice")},
                    {"who", Json("second")}}};
  const Types::workflow_checkpoint empty{};
  // Order matters here: neighbouring cases with equal id and variables share a writer, so the
  // 70000-character output followed by a short one would show any text left over from the previous
  // write. Absent roles and an empty list are separate cases, as are one null result and no
  // results, because the round trip must keep them apart.
  const std::vector<Checkpoint_case> cases{
      {"first step", at(plain, {0}, {Json("out")}, std::nullopt)},
      {"deep path, object output", at(plain, {12, 0, 345}, {*Json::parse(R"({"text":"x","n":[1,2]})")}, std::nullopt)},
      {"null output", at(plain, {1}, {Json()}, std::nullopt)},
      {"no results, roles", at(plain, {2}, {}, std::vector<std::string>{"lead", "o\"ps"})},
      {"empty roles", at(plain, {2}, {}, std::vector<std::string>{})},
      {"escapes everywhere", at(awkward, {3}, {Json("\x1f\x7f\xff"), Json(0.1)}, std::nullopt)},
      {"long output after short ones", at(awkward, {4}, {Json(std::string(70000, 'o'))}, std::nullopt)},
      {"short output after a long one", at(awkward, {}, {Json(1)}, std::vector<std::string>{"a"})},
      {"nothing at all", empty},
  };
  // One writer per run, reused across its checkpoints as the drivers do.
  std::optional<Checkpoint_text> writer;
  // Points at the checkpoint the current writer was made for. It stays valid because `cases` is
  // const and its elements do not move.
  const Types::workflow_checkpoint* run = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& cp = c.checkpoint;
    // A change in either value needs a new writer, since both are fixed at make(). The cases thus
    // use three: one for `plain`, one for `awkward`, one for `empty`.
    if (!run || run->workflow_id != cp.workflow_id || run->variables != cp.variables) {
      auto made = Checkpoint_text::make(cp.workflow_id, cp.variables);
      ASSERT_TRUE(made.has_value()) << made.error();
      writer.emplace(std::move(*made));
      run = &cp;
    }
    auto text = writer->write(cp.step_path, cp.step_results, cp.allowed_roles);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, Types::workflow_checkpoint_to_json(cp).dump());
    // Equal bytes alone would not show that the form is lossless, so the text is also read back
    // and compared with the checkpoint.
    auto back = Types::workflow_checkpoint_of_json(*Json::parse(*text));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, cp);
  }
}

TEST(Checkpoint_text, ValuesJsonCannotCarryAreRefusedAsTheWriterRefusesThem) {
  const Json infinite(std::numeric_limits<double>::infinity());
  // The expected error comes from Json's own writer, which ties the test to that behaviour and not
  // to a fixed wording. The NaN below must give the same error as this infinity.
  const auto refusal = infinite.write().error();

  // Variables are refused as early as make(), before there is a checkpoint to write.
  auto in_variables = Checkpoint_text::make("wf", {{"x", Json::array({infinite})}});
  ASSERT_FALSE(in_variables.has_value());
  EXPECT_EQ(in_variables.error(), refusal);

  auto writer = Checkpoint_text::make("wf", {{"x", Json(1)}});
  ASSERT_TRUE(writer.has_value());
  // The bad number follows a good result, so the write fails partway through the list; the exact
  // text expected below shows that nothing of "fine" is carried over.
  const std::vector<Json> bad{Json("fine"), Json::object({{"n", Json(std::nan(""))}})};
  auto in_results = writer->write({0}, bad, std::nullopt);
  ASSERT_FALSE(in_results.has_value());
  EXPECT_EQ(in_results.error(), refusal);
  // The writer goes on with the next checkpoint.
  const std::vector<Json> good{Json("ok")};
  auto next = writer->write({1}, good, std::nullopt);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, R"({"workflow_id":"wf","step_path":[1],"variables":[["x",1]],"step_results":["ok"],"allowed_roles":null})");
}

// Arrays (or objects holding arrays) nested `levels` deep around a 1.
Json nested_value(int levels, bool objects = false) {
  std::string text;
  // With `objects`, odd levels become objects: three levels give [{"k":[1]}]. The closing loop
  // runs from the innermost level outwards so that the brackets match.
  for (int i = 0; i < levels; ++i) text += objects && i % 2 ? "{\"k\":" : "[";
  text += "1";
  for (int i = levels - 1; i >= 0; --i) text += objects && i % 2 ? "}" : "]";
  // The limit is `levels` itself, which lets the tests build values deeper than kMaxDepth.
  auto value = Json::parse(text, levels);
  EXPECT_TRUE(value.has_value());
  return *value;
}

// A checkpoint is refused exactly when the state database could not read its
// stored form back, whichever of its values nests deepest.
TEST(Checkpoint_text, TooDeepExactlyWhenTheStoredFormWouldNotReadBack) {
  constexpr int kValue = Json::kMaxDepth;  // the deepest value the reader accepts
  struct Case {
    const char* name;
    int variable_levels, result_levels;
    bool objects;
    int stored_levels;  // 0: none refused
  };
  // A variable lies inside three containers (the checkpoint, the variables array and its
  // name-value pair), a result inside two. The limit is kValue + 3, so a variable of kValue + 1
  // levels reaches kValue + 4 and is refused, while a result of the same depth reaches exactly
  // kValue + 3 and passes.
  const std::vector<Case> cases{
      {"scalars only", 0, 0, false, 0},
      {"a variable as deep as the reader accepts", kValue, 1, false, 0},
      {"a variable one level deeper", kValue + 1, 1, false, kValue + 4},
      {"a variable of arrays and objects one level deeper", kValue + 1, 0, true, kValue + 4},
      {"a result one level deeper than a variable may be", 2, kValue + 1, false, 0},
      {"a result two levels deeper", 2, kValue + 2, false, kValue + 4},
      {"a result far deeper", 0, kValue + 40, true, kValue + 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Types::workflow_checkpoint cp{.workflow_id = "wf",
                                  .step_path = {1, 0},
                                  .variables = {{"small", Json(1)}, {"v", nested_value(c.variable_levels, c.objects)}},
                                  .step_results = {Json("r"), nested_value(c.result_levels, c.objects)},
                                  .allowed_roles = std::vector<std::string>{"x"}};
    auto writer = Checkpoint_text::make(cp.workflow_id, cp.variables);
    ASSERT_TRUE(writer.has_value());
    auto text = writer->write(cp.step_path, cp.step_results, cp.allowed_roles);
    ASSERT_TRUE(text.has_value());
    // The reader's own answer at the storage limit is the reference for the expected verdict.
    const bool reads_back = Json::parse(*text, Checkpoint_text::kMaxDepth).has_value();
    EXPECT_EQ(reads_back, c.stored_levels == 0);
    // The deepest case has kValue + 42 levels, within this wider limit, so depth alone is what
    // stops the read above.
    EXPECT_EQ(Json::parse(*text, Checkpoint_text::kMaxDepth + 100).has_value(), true);
    const auto refused = Checkpoint_text::unstorable(cp);
    EXPECT_EQ(refused, writer->too_deep());
    if (c.stored_levels == 0) {
      EXPECT_FALSE(refused.has_value());
      continue;
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(error_text(*refused), "Invalid_input: Workflow checkpoint at step_path [1.0] would nest " +
                                        std::to_string(c.stored_levels) +
                                        " levels of arrays and objects, past the limit of 10003 that a stored "
                                        "checkpoint may hold");
  }
  // The writer judges each checkpoint it writes on its own.
  auto writer = Checkpoint_text::make("wf", {});
  ASSERT_TRUE(writer.has_value());
  // Inside its two containers the deep result reaches kValue + 4, one past the limit. A depth
  // remembered from that write would wrongly condemn the shallow checkpoint after it.
  const std::vector<Json> deep{nested_value(kValue + 2)}, shallow{Json(1)};
  ASSERT_TRUE(writer->write({0}, deep, std::nullopt).has_value());
  EXPECT_TRUE(writer->too_deep().has_value());
  ASSERT_TRUE(writer->write({1}, shallow, std::nullopt).has_value());
  EXPECT_FALSE(writer->too_deep().has_value());
}

// A number JSON cannot carry is named by its place in the checkpoint, the
// variables told by name as in {"name": value}; finite values pass.
TEST(Checkpoint_text, NonFiniteNumbersAreNamedWhereTheyLie) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Types::json_pairs variables;
    std::vector<Json> results;
    // The expected JSON Pointer, or nullopt where the checkpoint can be stored.
    std::optional<std::string> place;
  };
  // In a pointer "~" is written ~0 and "/" is written ~1, so the name a/b~ becomes a~1b~0. Results
  // are told by index, counted from 0. With several bad numbers the first is named, variables
  // coming before step results.
  const std::vector<Case> cases{
      {"finite", {{"a", Json(1e300)}, {"b", *Json::parse(R"([1,{"c":-2.5}])")}}, {Json(0.5)}, std::nullopt},
      {"a tool's output", {{"who", Json("Ann")}, {"result", Json(inf)}}, {}, "/variables/result"},
      {"deep in a variable", {{"v", Json::array({Json(1), Json::object({{"x", Json(-inf)}})})}}, {}, "/variables/v/1/x"},
      {"a name to escape", {{"a/b~", Json::array({Json(std::nan(""))})}}, {}, "/variables/a~1b~0/0"},
      {"the first of several", {{"p", Json(inf)}, {"q", Json(inf)}}, {Json(inf)}, "/variables/p"},
      {"a step result", {{"ok", Json(1)}}, {Json("r"), Json::array({Json(inf)})}, "/step_results/1/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Types::workflow_checkpoint cp{
        .workflow_id = "wf", .step_path = {2, 0}, .variables = c.variables, .step_results = c.results};
    const auto refused = Checkpoint_text::unstorable(cp);
    if (!c.place) {
      EXPECT_FALSE(refused.has_value());
      continue;
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(error_text(*refused), "Invalid_input: Workflow checkpoint at step_path [2.0] holds a non-finite number at " +
                                        *c.place + ", which a stored checkpoint cannot hold");
  }
}

}  // namespace
}  // namespace vey
