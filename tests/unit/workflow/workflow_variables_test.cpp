// Variable lists and the bound on template substitution.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "unit/workflow/workflow_fixture.hpp"

namespace vey::test {
namespace {

constexpr std::size_t kLimit = W::max_substituted_size;

TEST(Workflow_engine, VariableListsKeepOrderAndShareValues) {
  const W::variable_list base(Types::json_pairs{{"a", Json(1)}, {"b", Json(2)}, {"a", Json(3)}});
  EXPECT_EQ(*base.find("a"), Json(1));
  EXPECT_EQ(base.find("c"), nullptr);

  // An element in front of the others with its name hidden behind it.
  const auto element = W::variable_list::shared({{"b", std::make_shared<const Json>(20)}});
  const auto joined = element.then(base.without("b"));
  EXPECT_EQ(joined.pairs(), (Types::json_pairs{{"b", Json(20)}, {"a", Json(1)}, {"a", Json(3)}}));
  EXPECT_EQ(joined.without("a").without("b").pairs(), Types::json_pairs{});
  EXPECT_EQ(base.then({}).then(W::variable_list()).pairs(), base.pairs());

  // Every list made from another reads the same stored value.
  EXPECT_EQ(joined.find("a").get(), base.find("a").get());
  auto copy = joined;
  EXPECT_EQ(copy.find("b").get(), element.find("b").get());

  // The values of a name, the last first, built once.
  const auto newest = W::variable_list::newest_first("all", "a", joined);
  EXPECT_EQ(newest.pairs(), (Types::json_pairs{{"all", parse("[3, 1]")}}));
  EXPECT_EQ(newest.find("all").get(), newest.find("all").get());
  EXPECT_EQ(W::variable_list::newest_first("none", "a", {}).pairs(), (Types::json_pairs{{"none", parse("[]")}}));

  // A walk stops when asked.
  int seen = 0;
  joined.for_each([&](const std::string&, const W::variable_list::value_ref&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(Workflow_engine, LongVariableChainsAreWalkedAndDroppedWithoutRecursion) {
  // As long as the steps of a very long Sequential make it.
  W::variable_list chain;
  for (int i = 0; i < 200000; ++i)
    chain = chain.then(W::variable_list::shared({{"r", std::make_shared<const Json>(i)}}));
  std::size_t pairs = 0;
  chain.for_each([&](const std::string&, const W::variable_list::value_ref&) { return ++pairs, true; });
  EXPECT_EQ(pairs, 200000u);
  EXPECT_EQ(*chain.find("r"), Json(0));
  chain = {};
}

TEST(Workflow_engine, ValueTextSizeIsTheSizeOfTheText) {
  Json deep = Json::array();
  for (int i = 0; i < 200; ++i) deep = Json::array({deep, Json::object({{"k\n", Json(i)}})});
  const Json values[] = {
      Json(),
      Json(true),
      Json(false),
      Json(-1234567),
      Json::bigint("123456789012345678901234567890"),
      Json(2.0),
      Json(0.1),
      Json(-1e300),
      Json(std::nan("")),
      Json(std::numeric_limits<double>::infinity()),
      Json("plain \xc3\xa9"),
      Json::array(),
      Json::object(),
      parse(R"([1, -2.5, "q\"\\\b\f\n\r\t\u0001", {"a": [], "b": {}, "": null}, [[true]], 12345678901234567890])"),
      Json::array({Json(std::nan("")), Json(-std::numeric_limits<double>::infinity()), Json(1e21)}),
      deep,
  };
  for (const Json& v : values) {
    const std::size_t size = W::json_value_to_string(v).size();
    EXPECT_EQ(W::value_text_size(v, std::size_t{1} << 40), size) << v.write_indented();
    if (size > 0) {
      EXPECT_EQ(W::value_text_size(v, size - 1), size) << "past the cap: cap + 1";
    }
  }
}

TEST(Workflow_engine, SubstitutionFailsBeforeGrowingPastTheLimit) {
  // Each variable holds ten placeholders of the next: 10^8 bytes at the end.
  const Types::json_pairs tenfold = tenfold_chain();
  const std::string at_limit(kLimit, 'y');
  const std::string over_limit(kLimit + 1, 'y');
  struct Case {
    std::string text;
    Types::json_pairs vars;
    std::optional<std::size_t> size;  // absent: refused
  };
  const Case cases[] = {
      {"{{a0}}", tenfold, std::nullopt},
      {"{{x}}", {{"x", Json(at_limit)}}, kLimit},
      {"{{x}}!", {{"x", Json(at_limit)}}, std::nullopt},
      {"{{x}}{{x}}", {{"x", Json(std::string(kLimit / 2, 'y'))}}, kLimit},
      // The indented text of an array counts, not its strings alone.
      {"{{x}}", {{"x", Json::array({Json(std::string(kLimit / 2, 'y')), Json(std::string(kLimit / 2, 'y'))})}},
       std::nullopt},
      // A placeholder that is not there reads nothing, and a template that is
      // larger than the limit to begin with may stay so.
      {"{{y}}", {{"x", Json(over_limit)}}, 5},
      {over_limit + "{{x}}", {{"x", Json("")}}, kLimit + 1},
      {over_limit + "{{x}}", {{"x", Json("zzzzzz")}}, std::nullopt},
      // Growth that a later pair would take back still counts on the way.
      {"{{x}}{{x}}", {{"x", Json("{{y}}" + std::string(kLimit / 2 - 4, 'y'))}, {"y", Json("")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = W::substitute(c.text, c.vars);
    const std::string shown = c.text.substr(0, 40);
    if (c.size) {
      ASSERT_TRUE(r.has_value()) << shown << ": " << error_text(r.error());
      EXPECT_EQ(r->size(), *c.size) << shown;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << shown;
    const std::string text = error_text(r.error());
    EXPECT_TRUE(std::holds_alternative<error_category::Invalid_input>(r.error())) << text;
    EXPECT_NE(text.find("16 MiB"), std::string::npos) << text;
    EXPECT_NE(text.find(c.text.substr(0, 10)), std::string::npos) << "names the template: " << text;
  }

  // The strings of one JSON value share the limit.
  const W::variable_list nine_mib(Types::json_pairs{{"x", Json(std::string(9 << 20, 'y'))}});
  EXPECT_TRUE(W::json_substitute(nine_mib, parse(R"({"a": "{{x}}", "b": [1, "no placeholder"]})")).has_value());
  auto twice = W::json_substitute(nine_mib, parse(R"({"a": "{{x}}", "b": ["{{x}}"]})"));
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(error_text(twice.error()).find("16 MiB"), std::string::npos);
}

TEST(Workflow_engine, PlaceholdersInAStepOutputAreBoundedToo) {
  // A tool (or a model) answers text full of placeholders of its own output:
  // the next step's template would hold 1,200 copies of it.
  Fixture f;
  f.echo("echo");
  std::string many;
  for (int i = 0; i < 1200; ++i) many += "{{result_0}}";
  f.tool("grow", [many](const Json&) -> H { return H::Success{Json(many)}; });
  auto r = f.run([&](const W::execution_context& ctx) {
    return W::execute_step({}, ctx, step(R"(["Sequential", [
        ["Tool_call", {"tool_name": "grow", "input": null}],
        ["Tool_call", {"tool_name": "echo", "input": "{{result}}"}]]])"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<error_category::Invalid_input>(r.error()));
  EXPECT_NE(error_text(r.error()).find("\\\"{{result}}\\\" expands past the limit of 16777216 bytes (16 MiB)"),
            std::string::npos)
      << error_text(r.error());
}

TEST(Workflow_engine, StepsSeeTheVariablesOfEnclosingSequentialsFirst) {
  Fixture f;
  f.echo("echo");
  // Inside the inner Sequential, "result", "results" and result_0 name the
  // outer values, the context's variables coming first; result_1 is bound by
  // neither yet.
  auto r = f.run([&](const W::execution_context& ctx) {
    return W::execute_step({}, ctx, step(R"(["Sequential", [
        ["Tool_call", {"tool_name": "echo", "input": "outer"}],
        ["Sequential", [
          ["Tool_call", {"tool_name": "echo", "input": "inner"}],
          ["Tool_call", {"tool_name": "echo", "input": "{{result}} {{result_0}} {{result_1}} {{results}}"}]]]]])"));
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"(["outer",["inner","outer outer {{result_1}} [\n  \"outer\"\n]"]])");
}

}  // namespace
}  // namespace vey::test
