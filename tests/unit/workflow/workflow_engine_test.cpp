#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.hpp"
#include "workflow/expression.hpp"
#include "unit/workflow/workflow_fixture.hpp"

namespace vey::test {
namespace {

TEST(Workflow_engine, TemplatesAndValueTexts) {
  struct Case {
    std::string text;
    Types::json_pairs vars;
    std::string expected;
  };
  const Case cases[] = {
      {"{{name}} and {{name}}", {{"name", Json("Ann")}}, "Ann and Ann"},
      {"{{missing}} stays", {{"name", Json("Ann")}}, "{{missing}} stays"},
      {"{{x}}", {{"x", Json("\\1 $0")}}, "\\1 $0"},
      {"{{x}}", {{"x", Json(2.0)}}, "2."},
      {"{{x}}", {{"x", Json(-3.0)}}, "-3."},
      {"{{x}}", {{"x", Json(0.5)}}, "0.5"},
      {"{{x}}", {{"x", Json(1e21)}}, "1e+21"},
      {"{{x}}", {{"x", Json(1234567890123)}}, "1234567890123"},
      {"[{{x}}]", {{"x", Json()}}, "[]"},
      {"{{x}}", {{"x", parse(R"({"a": 1})")}}, "{\n  \"a\": 1\n}"},
      // First pair of a name wins; a value holding its own placeholder does
      // not loop; later pairs see what earlier ones inserted.
      {"{{n}}", {{"n", Json("first")}, {"n", Json("second")}}, "first"},
      {"{{n}}", {{"n", Json("<{{n}}>")}}, "<{{n}}>"},
      {"{{a}}", {{"a", Json("{{b}}")}, {"b", Json("B")}}, "B"},
      {"{{b}}", {{"a", Json("A")}, {"b", Json("{{a}}")}}, "{{a}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(W::substitute(c.text, c.vars), c.expected) << c.text;

  Json substituted = W::json_substitute({{"k", Json(1)}}, parse(R"({"{{k}}": "{{k}}", "n": [2, "{{k}}"]})"));
  EXPECT_EQ(substituted, parse(R"({"{{k}}": "1", "n": [2, "1"]})"));
}

TEST(Workflow_engine, Flattening) {
  EXPECT_TRUE(W::flatten_json("", parse("{}")).empty());
  EXPECT_TRUE(W::flatten_json("p", parse("[]")).empty());
  EXPECT_TRUE(W::flatten_json("", Json(3)).empty());
  Types::json_pairs expected = {{"a.b.0", Json(1)}, {"a.b.1", Json(2)}, {"c", Json(3)}};
  EXPECT_EQ(W::flatten_json("", parse(R"({"a": {"b": [1, 2]}, "c": 3})")), expected);
}

TEST(Workflow_engine, SimpleStepsAndTheirErrors) {
  Fixture f;
  f.echo("echo");
  f.tool("handoff", [](const Json&) { return H::Handoff{"x", true, std::nullopt}; });
  f.tool("approval", [](const Json&) { return H::Approval_required{"t", Json(), "p", std::nullopt, {}}; });
  f.failing("fail");
  f.agents.emplace("writer", agent("writer"));
  struct Case {
    const char* step;
    std::string expected;  // output JSON, or error JSON
  };
  const Case cases[] = {
      {R"(["Tool_call", {"tool_name": "echo", "input": {"v": "{{x}}"}}])", R"({"v":"7"})"},
      {R"(["Tool_call", {"tool_name": "unknown", "input": null}])", R"(["Invalid_input","Tool not found: unknown"])"},
      {R"(["Tool_call", {"tool_name": "nohandler", "input": null}])",
       R"(["Internal","Tool handler not registered: nohandler"])"},
      {R"(["Tool_call", {"tool_name": "fail", "input": null}])", R"(["External_failure","boom"])"},
      {R"(["Tool_call", {"tool_name": "handoff", "input": null}])",
       R"(["Invalid_input","Handoff not supported in workflow step"])"},
      {R"(["Tool_call", {"tool_name": "approval", "input": null}])",
       R"(["Invalid_input","Approval not supported in workflow Tool_call step"])"},
      {R"(["Agent_call", {"agent_id": "nobody", "prompt_template": ""}])",
       R"(["Invalid_input","Agent not found: nobody"])"},
      {R"(["Agent_call", {"agent_id": "writer", "prompt_template": "say {{x}}"}])",
       R"({"text":"answer","tool_calls":null})"},
      {R"(["Agent_call", {"agent_id": "writer", "prompt_template": "", "response_schema": {"type": "object"}}])",
       R"({"text":"{}","tool_calls":null,"output":{}})"},
      {R"(["Conditional", {"condition": ["Variable", "missing"], "then_step": ["Tool_call", {"tool_name": "echo", "input": 1}], "else_step": null}])",
       "null"},
      {R"(["Conditional", {"condition": ["Variable", "missing"], "then_step": ["Sequential", []], "else_step": ["Tool_call", {"tool_name": "echo", "input": 2}]}])",
       "2"},
      {R"(["Conditional", {"condition": ["Matches", ["Literal", "a"], "[a"], "then_step": ["Sequential", []], "else_step": null}])",
       ""},
      {R"(["Human_approval", {"prompt_template": "ok?", "timeout": 10.0, "allowed_roles": []}])", "true"},
      {R"(["Sub_workflow", {"workflow_id": "none", "variables": []}])",
       R"(["Invalid_input","Sub-workflow not found: none"])"},
  };
  for (const auto& c : cases) {
    auto r = f.run([&](const W::execution_context& ctx) { return W::execute_step({}, ctx, step(c.step)); },
                   {{"x", Json(7)}});
    std::string got = r ? r->dump() : error_text(r.error());
    if (std::string(c.expected).empty())
      EXPECT_TRUE(!r && std::holds_alternative<error_category::Invalid_input>(r.error())) << c.step << " gave " << got;
    else
      EXPECT_EQ(got, c.expected) << c.step;
  }
}

TEST(Workflow_engine, SequentialResultVariables) {
  Fixture f;
  f.echo("echo");
  // Step 2 sees "result" as step 0's output and result_1 as step 1's.
  auto r = f.run([&](const W::execution_context& ctx) {
    return W::execute_step({}, ctx, step(R"(["Sequential", [
      ["Tool_call", {"tool_name": "echo", "input": {"n": "zero"}}],
      ["Tool_call", {"tool_name": "echo", "input": "{{result.n}}/{{result_0.n}}"}],
      ["Tool_call", {"tool_name": "echo", "input": ["{{result}}", "{{result_1}}", "{{results}}"]}]
    ]])"));
  });
  ASSERT_TRUE(r.has_value());
  const Json& third = r->as_array()[2];
  EXPECT_EQ(r->as_array()[1], Json("zero/zero"));
  EXPECT_EQ(third.as_array()[0], Json("{\n  \"n\": \"zero\"\n}"));
  EXPECT_EQ(third.as_array()[1], Json("zero/zero"));
  EXPECT_EQ(third.as_array()[2], Json("[\n  \"zero/zero\",\n  {\n    \"n\": \"zero\"\n  }\n]"));
}

TEST(Workflow_engine, SequentialFailurePolicies) {
  Fixture f;
  f.echo("echo");
  f.failing("fail");
  std::vector<std::string> checkpoints;
  const S seq = step(R"(["Sequential", [
      ["Tool_call", {"tool_name": "echo", "input": 0}],
      ["Tool_call", {"tool_name": "fail", "input": null}],
      ["Tool_call", {"tool_name": "echo", "input": ["{{results}}", "{{result_1}}", "{{result_0}}"]}]
    ]])");
  auto run_with = [&](Types::failure_policy policy) {
    checkpoints.clear();
    return f.run([&](W::execution_context ctx) {
      ctx.failure_policy = policy;
      ctx.checkpoint_callback = [&](const W::step_path& p, const Json& o) {
        checkpoints.push_back(W::dotted(p) + "=" + o.dump());
      };
      return W::execute_step({}, ctx, seq);
    });
  };
  auto fast = run_with(Types::failure_policy::Fail_fast{});
  ASSERT_FALSE(fast.has_value());
  EXPECT_EQ(error_text(fast.error()), R"(["External_failure","boom"])");
  EXPECT_EQ(checkpoints, (std::vector<std::string>{"0=0"}));

  auto go_on = run_with(Types::failure_policy::Continue_on_failure{});
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->dump(), R"([0,["[\n  null,\n  0\n]","","0"]])");
  EXPECT_EQ(checkpoints.size(), 3u);
  EXPECT_EQ(checkpoints[1], "1=null");

  // The on_failure step stands in for the failed one and leaves no result_1.
  auto handled = run_with(Types::failure_policy::Conditional{step(R"(["Tool_call", {"tool_name": "echo", "input": 9}])")});
  ASSERT_TRUE(handled.has_value());
  EXPECT_EQ(handled->dump(), R"([0,["[\n  0\n]","{{result_1}}","0"]])");
}

TEST(Workflow_engine, ParallelLimitOrderAndPolicies) {
  Fixture f;
  std::atomic<int> inside{0}, most{0};
  f.tool("slow", [&](const Json& in) -> H {
    int now = ++inside;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(in.as_int() * 10));
    --inside;
    if (in.as_int() == 2 || in.as_int() == 4)
      return H::Error{error_category::External_failure{"branch " + std::to_string(in.as_int())}, "", false, {}};
    return H::Success{in};
  });
  const S par = step(R"(["Parallel", [
      ["Tool_call", {"tool_name": "slow", "input": 5}], ["Tool_call", {"tool_name": "slow", "input": 2}],
      ["Tool_call", {"tool_name": "slow", "input": 1}], ["Tool_call", {"tool_name": "slow", "input": 4}],
      ["Tool_call", {"tool_name": "slow", "input": 3}]]])");
  auto run_with = [&](std::int64_t limit, Types::failure_policy policy) {
    return f.run([&](W::execution_context ctx) {
      ctx.parallel_limit = limit;
      ctx.failure_policy = policy;
      return W::execute_step({}, ctx, par);
    });
  };
  auto fast = run_with(2, Types::failure_policy::Fail_fast{});
  ASSERT_FALSE(fast.has_value());
  EXPECT_EQ(error_text(fast.error()), R"(["External_failure","branch 2"])");
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(inside.load(), 0);  // every branch ended before the answer

  auto go_on = run_with(5, Types::failure_policy::Continue_on_failure{});
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->dump(), "[5,1,3]");

  // Conditional: on_failure runs once, at the empty path, and its output is
  // dropped.
  std::vector<std::string> on_failure_paths;
  int recorded = 0;
  f.tool("record", [&](const Json&) -> H {
    ++recorded;
    return H::Success{Json("handled")};
  });
  auto handled = f.run([&](W::execution_context ctx) {
    ctx.failure_policy = Types::failure_policy::Conditional{
        step(R"(["Tool_call", {"tool_name": "record", "input": null}])")};
    ctx.checkpoint_callback = [&](const W::step_path& p, const Json&) { on_failure_paths.push_back(W::dotted(p)); };
    return W::execute_step({}, ctx, par);
  });
  ASSERT_TRUE(handled.has_value());
  EXPECT_EQ(handled->dump(), "[5,1,3]");
  EXPECT_EQ(recorded, 1);
  EXPECT_TRUE(on_failure_paths.empty());  // branches save no checkpoints

  for (std::int64_t bad : {0, -1}) {
    auto refused = run_with(bad, Types::failure_policy::Continue_on_failure{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<error_category::Invalid_input>(refused.error()));
  }
}

TEST(Workflow_engine, ParallelBranchThatRaisesIsInternal) {
  Fixture f;
  f.tool("throws", [](const Json&) -> H { throw std::runtime_error("kaput"); });
  f.echo("echo");
  auto r = f.run([&](W::execution_context ctx) {
    ctx.failure_policy = Types::failure_policy::Fail_fast{};
    return W::execute_step({}, ctx, step(R"(["Parallel", [["Tool_call", {"tool_name": "echo", "input": 1}],
                                                  ["Tool_call", {"tool_name": "throws", "input": 1}]]])"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), R"(["Internal","kaput"])");
}

TEST(Workflow_engine, Reductions) {
  struct Case {
    Types::reduce_strategy reduce;
    const char* outputs;
    std::string expected;
  };
  using R = Types::reduce_strategy;
  const Case cases[] = {
      {R::Collect_all, "[]", "[]"},
      {R::Collect_all, "[1, 2]", "[1,2]"},
      {R::First_success, "[]", R"(["Internal","Map_reduce First_success: no successful results"])"},
      {R::First_success, "[3, 5]", "3"},
      {R::Majority, "[]", "null"},
      {R::Majority, R"(["a", "b", "b", "a"])", R"("a")"},
      {R::Majority, R"(["a", "b", "b"])", R"("b")"},
      {R::Majority, "[1, 1.0]", "1"},
      {R::Majority, R"([{"x": 1, "y": 2}, 3, {"y": 2, "x": 1}])", R"({"x":1,"y":2})"},
  };
  for (const auto& c : cases) {
    auto r = W::apply_reduce(c.reduce, parse(c.outputs).as_array());
    EXPECT_EQ(r ? r->dump() : error_text(r.error()), c.expected) << c.outputs;
  }
}

TEST(Workflow_engine, MapReduceBindsEachElementAndDropsFailures) {
  Fixture f;
  f.tool("odd_only", [](const Json& in) -> H {
    if (in.as_string() == "2") return H::Error{error_category::Internal{"even"}, "", false, {}};
    return H::Success{in};
  });
  const S each = step(R"(["Tool_call", {"tool_name": "odd_only", "input": "{{items}}"}])");
  auto r = f.run(
      [&](const W::execution_context& ctx) {
        return W::execute_map_reduce({}, ctx, "items", each, Types::reduce_strategy::Collect_all);
      },
      {{"items", parse("[1, 2, 3]")}, {"other", Json("kept")}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"(["1","3"])");

  for (const char* bad : {"null", R"({"a": 1})"}) {
    auto refused = f.run(
        [&](const W::execution_context& ctx) {
          return W::execute_map_reduce({}, ctx, "items", each, Types::reduce_strategy::Collect_all);
        },
        {{"items", parse(bad)}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error_text(refused.error()), R"(["Invalid_input","Map_reduce variable is not an array: items"])");
  }
  auto missing = f.run([&](const W::execution_context& ctx) {
    return W::execute_map_reduce({}, ctx, "items", each, Types::reduce_strategy::Collect_all);
  });
  EXPECT_EQ(error_text(missing.error()), R"(["Invalid_input","Map_reduce variable not found: items"])");
}

}  // namespace
}  // namespace vey::test
