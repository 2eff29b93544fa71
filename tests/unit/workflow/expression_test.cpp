/*
 * Checks the evaluator of workflow expressions: what the operators yield, how values compare and
 * turn into booleans, and which limits on depth, visits, time and stack hold. Most tests write an
 * expression as JSON text, turn it into a tree with expr, evaluate it against a list of named
 * variables and compare the result with the expected one. The limit tests build their trees in
 * code, because there the exact number of nodes and levels decides the outcome.
 */
#include "workflow/expression.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "unit/cost_bounds.hpp"
#include "unit/types/small_stack.hpp"

namespace vey {
namespace {

using Types::expression;
using E = Types::expression;

Json parse(const char* text) { return *Json::parse(text); }

// Expressions written in their JSON form keep the tables readable.
expression expr(const char* json) {
  auto e = Types::expression_of_json(parse(json));
  EXPECT_TRUE(e.has_value()) << json;
  return *e;
}

// This is a list of pairs, so a name can occur twice; lookup takes the first, which makes "name"
// give Ann and not Bob. The empty string is a usable name too.
const Types::json_pairs vars = {
    {"a", parse(R"({"b": 1, "c": [1, 2]})")},
    {"arr", parse("[1, 2]")},
    {"name", Json("Ann")},
    {"name", Json("Bob")},
    {"nan", Json(std::nan(""))},
    {"order", parse(R"({"items": [{"name": "x"}]})")},
    {"", Json("empty name")},
};

TEST(Expression, ValuesOfVariablesAndOperators) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  // Path segments index arrays by number, hexadecimal included. A miss gives null, and so does a
  // segment after an array index, even where the element has that member. Equality keeps 1 and 1.0
  // apart and ignores member order, except among duplicates of one key. Ordering reads strings as
  // numbers: "0x1p4" is 16 and beats 15.5, "1_000" beats 999, "ten" still ranks above -1, and
  // "nan" ranks below -1e308. Matches is anchored at the start, so "b" does not match "abc".
  const Case cases[] = {
      {R"(["Variable", "a.b"])", "1"},
      {R"(["Variable", "arr.b"])", "null"},
      {R"(["Variable", "arr.1"])", "2"},
      {R"(["Variable", "arr.0x1"])", "2"},
      {R"(["Variable", "arr.2"])", "null"},
      {R"(["Variable", "arr.-1"])", "null"},
      {R"(["Variable", "order.items.0"])", R"({"name": "x"})"},
      {R"(["Variable", "order.items.0.name"])", "null"},
      {R"(["Variable", "name"])", R"("Ann")"},
      {R"(["Variable", ""])", R"("empty name")"},
      {R"(["Variable", "missing.x"])", "null"},
      {R"(["Equals", ["Literal", 1], ["Literal", 1.0]])", "false"},
      {R"(["Equals", ["Literal", {"x": 1, "y": [2]}], ["Literal", {"y": [2], "x": 1}]])", "true"},
      {R"(["Equals", ["Literal", {"x": 1, "x": 2}], ["Literal", {"x": 2, "x": 1}]])", "false"},
      {R"(["Equals", ["Variable", "nan"], ["Variable", "nan"]])", "false"},
      {R"(["Not_equals", ["Literal", "a"], ["Literal", "a"]])", "false"},
      {R"(["Greater_than", ["Literal", "10"], ["Literal", 9]])", "true"},
      {R"(["Greater_than", ["Literal", "ten"], ["Literal", -1]])", "true"},
      {R"(["Greater_than", ["Literal", "0x1p4"], ["Literal", 15.5]])", "true"},
      {R"(["Greater_than", ["Literal", "1_000"], ["Literal", 999]])", "true"},
      {R"(["Less_than", ["Literal", null], ["Literal", 1]])", "true"},
      {R"(["Less_than", ["Literal", "nan"], ["Literal", -1e308]])", "true"},
      {R"(["Greater_than", ["Literal", "inf"], ["Literal", 1e308]])", "true"},
      {R"(["And", ["Literal", {}], ["Literal", "x"]])", "true"},
      {R"(["Or", ["Literal", 0], ["Literal", []]])", "false"},
      {R"(["Not", ["Literal", 0.0]])", "true"},
      {R"(["Contains", ["Literal", [1, "a"]], ["Literal", "a"]])", "true"},
      {R"(["Contains", ["Literal", [1]], ["Literal", 1.0]])", "false"},
      {R"(["Contains", ["Literal", "abc"], ["Literal", "bc"]])", "true"},
      {R"(["Contains", ["Literal", "abc"], ["Literal", "cz"]])", "false"},
      {R"(["Contains", ["Literal", "abc"], ["Literal", ""]])", "true"},
      {R"(["Contains", ["Literal", ""], ["Literal", ""]])", "true"},
      {R"(["Contains", ["Literal", {"a": 1}], ["Literal", "a"]])", "false"},
      {R"(["Has_key", ["Literal", {"k": null}], "k"])", "true"},
      {R"(["Has_key", ["Literal", [1]], "0"])", "false"},
      {R"(["Is_empty", ["Literal", {}]])", "true"},
      {R"(["Is_empty", ["Literal", 0]])", "false"},
      {R"(["Is_empty", ["Literal", " "]])", "false"},
      {R"(["Is_empty", ["Variable", "missing"]])", "true"},
      {R"(["Matches", ["Literal", "abc"], "ab"])", "true"},
      {R"(["Matches", ["Literal", "abc"], "b"])", "false"},
      {R"(["Matches", ["Literal", 42], "4"])", "false"},
  };
  for (const auto& c : cases) {
    auto value = Expression::evaluate(std::nullopt, vars, expr(c.expression));
    ASSERT_TRUE(value.has_value()) << c.expression;
    EXPECT_TRUE(Expression::json_equal(*value, parse(c.expected)))
        << c.expression << " gave " << value->write_indented();
  }
}

// Variables are read, not copied: a large value costs no more than a small
// one, and values that share their storage still compare element by element.
TEST(Expression, LargeVariablesAreReadInPlace) {
  Json::Array numbers(200'000, Json(3));
  const Json big(std::move(numbers));
  const Json with_nan = Json::array({1, std::nan("")});
  // "a" shares the storage of big, while "b" is built separately from equal elements, so comparing
  // these two cannot be settled by finding the same storage.
  const Types::json_pairs large = {{"a", big}, {"b", Json(Json::Array(200'000, Json(3)))}, {"n", with_nan}};
  auto value = Expression::evaluate(std::nullopt, large, expr(R"(["Variable", "a"])"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(&std::as_const(*value).as_array(), &big.as_array());
  // The row for "n" rules out a shortcut: both sides share one array, but it holds NaN, which is
  // unequal to itself, so identical storage must not be taken as equality.
  const std::pair<const char*, bool> cases[] = {
      {R"(["Equals", ["Variable", "a"], ["Variable", "b"]])", true},
      {R"(["Equals", ["Variable", "a"], ["Variable", "a"]])", true},
      {R"(["Equals", ["Variable", "n"], ["Variable", "n"]])", false},
      {R"(["Contains", ["Variable", "a"], ["Literal", 3]])", true},
  };
  for (const auto& [expression, expected] : cases) {
    auto decided = Expression::evaluate_to_bool(std::nullopt, large, expr(expression));
    ASSERT_TRUE(decided.has_value()) << expression;
    EXPECT_EQ(*decided, expected) << expression;
  }
}

TEST(Expression, Truthiness) {
  struct Case {
    Json value;
    bool truthy;
  };
  // The empty array is false but the empty object is true, and NaN is true although it is no
  // ordinary number. The big integer lies beyond the 64-bit range and must still count as
  // non-zero.
  const Case cases[] = {
      {Json(), false},          {Json(false), false},         {Json(0), false},
      {Json(0.0), false},       {Json(std::nan("")), true},   {Json::bigint("99999999999999999999"), true},
      {Json(""), false},        {Json::array(), false},       {Json::object(), true},
      {Json("x"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Expression::to_bool(c.value), c.truthy) << c.value.write_indented();
}

// Gives a chain of n + 1 nodes with the root at depth 0 and the literal at depth n.
expression nested_not(int n) {
  expression e = E::Literal{Json(true)};
  for (int i = 0; i < n; ++i) e = E::Not{e};
  return e;
}

// A full tree of And nodes with `levels` levels below the root.
expression and_tree(int levels) {
  if (levels == 0) return E::Literal{Json(true)};
  expression child = and_tree(levels - 1);
  // The same child stands on both sides, yet the evaluator counts a visit for each side, so the
  // total is 2^(levels + 1) - 1: 511 for 8 levels, 1023 for 9, 2047 for 10.
  return E::And{child, child};
}

TEST(Expression, LimitsOfDepthAndVisits) {
  // Depth 10 is the last one allowed by default, so ten Nots keep the literal just inside the
  // limit and an eleventh pushes it out.
  EXPECT_TRUE(Expression::evaluate(std::nullopt, {}, nested_not(10)).has_value());
  auto deep = Expression::evaluate(std::nullopt, {}, nested_not(11));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), Types::error_category(Types::error_category::Internal{"Expression evaluator: max depth exceeded"}));

  // 2047 nodes within the depth limit: the 1001st visit fails.
  auto wide = Expression::evaluate(std::nullopt, {}, and_tree(10));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error(),
            Types::error_category(Types::error_category::Internal{"Expression evaluator: max node visits exceeded"}));
  // 1023 nodes still too many; 511 fit.
  EXPECT_FALSE(Expression::evaluate(std::nullopt, {}, and_tree(9)).has_value());
  EXPECT_TRUE(Expression::evaluate(std::nullopt, {}, and_tree(8)).has_value());

  // The visit check comes first: one visit allowed, the root at depth 0.
  auto tight = Expression::evaluate(Types::eval_limits{.max_depth = 0, .max_node_visits = 1}, {}, nested_not(1));
  ASSERT_FALSE(tight.has_value());
  // The operand of Not breaks both limits at once, as the second visit and at depth 1, so the
  // message shows which check runs first.
  EXPECT_EQ(tight.error(),
            Types::error_category(Types::error_category::Internal{"Expression evaluator: max node visits exceeded"}));

  // No short-circuit: a false left operand still evaluates the right one.
  auto right = Expression::evaluate(std::nullopt, {}, E::And{expression(E::Literal{Json(false)}), nested_not(11)});
  // Stopping at the false left side would give a value; only evaluating the right side, which is
  // too deep, can produce an error here.
  EXPECT_FALSE(right.has_value());
}

TEST(Expression, MalformedPatternIsInvalidInput) {
  auto bad = Expression::evaluate_to_bool(std::nullopt, {}, expr(R"(["Matches", ["Literal", "a"], "[ab"])"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(std::holds_alternative<Types::error_category::Invalid_input>(bad.error()));
}

// Patterns come with the condition, from outside: one as long as the dialect
// allows, with stacked operators, is compiled in a small fraction of a second.
TEST(Expression, LongPatternsStayCheap) {
  const expression text = E::Literal{Json("aab")};
  // Yields 1 + 65534 + 1 = 65536 characters. Stacked stars still mean a run of a before the last
  // character, so on "aab" the pattern ending in b matches and the one ending in c does not.
  auto long_pattern = [](char last) { return "a" + std::string(65534, '*') + last; };
  const expression both = E::And{expression(E::Matches{text, long_pattern('b')}),
                                 expression(E::Not{expression(E::Matches{text, long_pattern('c')})})};
  const double start = test::thread_seconds();
  auto value = Expression::evaluate_to_bool(std::nullopt, {}, both);
  const double took = test::thread_seconds() - start;
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(*value);
  EXPECT_LT(took, test::scaled(3.0));
}

// Values and paths as deep as the reader admits, compared and walked on a
// thread whose stack holds a small part of such a walk.
TEST(Expression, DeepValuesOnASmallStack) {
  // The inner value adds levels of its own: o1 wraps 9990 objects around {"z": [1, 2]}, which
  // makes 9992.
  constexpr int kLevels = 9990;
  auto nested = [](const std::string& open, const std::string& inner, const std::string& close, int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += open;
    out += inner;
    for (int i = 0; i < levels; ++i) out += close;
    return *Json::parse(out);
  };
  // Leads through 9990 "k" members to [7, 8]. Adding ".1" gives 8, and ".1.k" then steps into a
  // number, which gives null and so counts as empty.
  std::string path(1, 'v');
  for (int i = 0; i < kLevels; ++i) path += ".k";
  const Types::json_pairs deep = {
      {"a", nested("[", "1", "]", kLevels)},
      {"b", nested("[", "1", "]", kLevels)},
      {"c", nested("[", "2", "]", kLevels)},
      // Members in another order at every level, and a difference at the bottom.
      {"o1", nested(R"({"x": 1, "y": )", R"({"z": [1, 2]})", "}", kLevels)},
      {"o2", nested(R"({"y": )", R"({"z": [1, 2]})", R"(, "x": 1})", kLevels)},
      {"o3", nested(R"({"y": )", R"({"z": [1, 3]})", R"(, "x": 1})", kLevels)},
      {"list", Json::array({Json(2), nested("[", "1", "]", kLevels)})},
      {"v", nested(R"({"k": )", "[7, 8]", "}", kLevels)},
  };
  // "a" and "c" differ only in the innermost number. In "list" the plain 2 comes first and does
  // not match, so Contains must go on to the deep element.
  const std::pair<std::string, bool> cases[] = {
      {R"(["Equals", ["Variable", "a"], ["Variable", "b"]])", true},
      {R"(["Equals", ["Variable", "a"], ["Variable", "c"]])", false},
      {R"(["Not_equals", ["Variable", "a"], ["Variable", "c"]])", true},
      {R"(["Equals", ["Variable", "o1"], ["Variable", "o2"]])", true},
      {R"(["Equals", ["Variable", "o1"], ["Variable", "o3"]])", false},
      {R"(["Contains", ["Variable", "list"], ["Variable", "b"]])", true},
      {R"(["Contains", ["Variable", "list"], ["Variable", "c"]])", false},
      {R"(["Equals", ["Variable", ")" + path + R"(.1"], ["Literal", 8]])", true},
      {R"(["Is_empty", ["Variable", ")" + path + R"(.1.k"]])", true},
      {R"(["Equals", ["Variable", ")" + path + R"("], ["Literal", [7, 8]]])", true},
  };
  // The deep values are built beforehand on the calling thread. A stack of 65,536 bytes leaves
  // under 7 bytes for each of 9990 levels, so a walk with one call per level would overflow it.
  Types::testing::on_thread_with_stack(64 << 10, [&] {
    for (const auto& [expression, expected] : cases) {
      auto decided = Expression::evaluate_to_bool(std::nullopt, deep, expr(expression.c_str()));
      ASSERT_TRUE(decided.has_value()) << expression.substr(0, 60);
      EXPECT_EQ(*decided, expected) << expression.substr(0, 60);
    }
  });
}

TEST(Expression, EachEvaluationCountsAlone) {
  // 511 nodes twice in a row: the counter starts afresh each time.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Expression::evaluate_to_bool(std::nullopt, {}, and_tree(8)).value());
  Expression::reset_visit();
}

}  // namespace
}  // namespace vey
