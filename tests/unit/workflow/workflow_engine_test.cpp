#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "unit/platform/turn_probe.hpp"
#include "unit/workflow/workflow_fixture.hpp"
#include "workflow/expression.hpp"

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
  for (const auto& c : cases) EXPECT_EQ(W::substitute(c.text, c.vars).value(), c.expected) << c.text;

  auto substituted = W::json_substitute(Types::json_pairs{{"k", Json(1)}},
                                        parse(R"({"{{k}}": "{{k}}", "n": [2, "{{k}}"]})"));
  EXPECT_EQ(substituted.value(), parse(R"({"{{k}}": "1", "n": [2, "1"]})"));
}

// A deadline that passed before its timer was armed (a loaded machine, a slow
// save) used to arm nothing, so the run waited for ever; only a timeout of 0
// means no deadline.
TEST(Workflow_engine, DeadlinesAndTimeLeft) {
  const double now = 1000;
  struct Case {
    double timeout, later;  // seconds, and when the timer is armed after now
    std::optional<double> left;
  };
  const Case cases[] = {
      {0, 0, std::nullopt},      {-1, 0, std::nullopt}, {std::nan(""), 0, std::nullopt},
      {0.05, 0, 0.05},           {0.05, 5, 0.0},        {30, 10, 20.0},
      {1e300, 0, 1e300},         {INFINITY, 0, std::numeric_limits<double>::max() - now},
  };
  for (const auto& c : cases) {
    const auto left = W::time_left(W::deadline_after(now, c.timeout), now + c.later);
    ASSERT_EQ(left.has_value(), c.left.has_value()) << c.timeout;
    if (left) {
      EXPECT_NEAR(*left, *c.left, 1e-6 * std::max(1.0, *c.left)) << c.timeout;
    }
  }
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

// The branches of one Parallel, meeting each other so that as many run at
// once as the limit allows: branch i, once begun, waits until the branches
// up to i + limit - 1 have begun; the last `limit` branches wait until all
// of them have begun, then end in reverse branch order. Each then stays a
// moment, in which a line that broke its limit would begin one more. A line
// that keeps its limit and begins branches in order never leaves a branch
// waiting for one that cannot begin; one that ran fewer at once would leave
// it waiting for ever, which kGiveUp turns into a failure.
class Rendezvous {
 public:
  Rendezvous(std::size_t count, std::int64_t limit)
      : count_(count), limit_(static_cast<std::size_t>(std::max<std::int64_t>(limit, 1))), begun_(count), ended_(count) {}

  void branch(std::size_t i) {
    auto is_set = [](bool b) { return b; };
    std::unique_lock l(m_);
    begun_[i] = true;
    order_.push_back(i);
    most_ = std::max(most_, ++inside_);
    cv_.notify_all();
    const std::size_t last_window = count_ - std::min(limit_, count_);
    const std::size_t first = std::min(i, last_window), last = std::min(i + limit_ - 1, count_ - 1);
    wait(l, [&] { return std::all_of(begun_.begin() + first, begun_.begin() + last + 1, is_set); });
    if (i >= last_window) wait(l, [&] { return std::all_of(ended_.begin() + i + 1, ended_.end(), is_set); });
    l.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    l.lock();
    --inside_;
    ended_[i] = true;
    cv_.notify_all();
  }

  // Whether every branch ran as the limit and the branch order say: the
  // first `limit` begin together (in whichever order their threads get
  // there), each later one only once an earlier one has ended, so in order;
  // exactly `limit` ran at once, and none runs now.
  void expect_kept(const char* run) {
    std::lock_guard l(m_);
    EXPECT_FALSE(gave_up_) << run << ": a branch waited in vain for another to begin or end";
    auto order = order_;
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(limit_, order.size())));
    std::vector<std::size_t> in_order(count_);
    std::iota(in_order.begin(), in_order.end(), 0);
    EXPECT_EQ(order, in_order) << run;
    EXPECT_EQ(most_, std::min(limit_, count_)) << run;
    EXPECT_EQ(inside_, 0u) << run;
  }

 private:
  static constexpr auto kGiveUp = std::chrono::seconds(60);

  template <class P>
  void wait(std::unique_lock<std::mutex>& l, P ready) {
    if (!cv_.wait_for(l, kGiveUp, [&] { return gave_up_ || ready(); })) {
      gave_up_ = true;
      cv_.notify_all();
    }
  }

  const std::size_t count_, limit_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<bool> begun_, ended_;    // guarded by m_
  std::vector<std::size_t> order_;     // guarded by m_; the branches in the order they began
  std::size_t inside_ = 0, most_ = 0;  // guarded by m_
  bool gave_up_ = false;               // guarded by m_
};

TEST(Workflow_engine, ParallelLimitOrderAndPolicies) {
  Fixture f;
  // Branch i's input; 2 and 4 fail.
  const std::vector<std::int64_t> inputs = {5, 2, 1, 4, 3};
  std::unique_ptr<Rendezvous> meeting;
  f.tool("slow", [&](const Json& in) -> H {
    meeting->branch(static_cast<std::size_t>(std::find(inputs.begin(), inputs.end(), in.as_int()) - inputs.begin()));
    if (in.as_int() == 2 || in.as_int() == 4)
      return H::Error{error_category::External_failure{"branch " + std::to_string(in.as_int())}, "", false, {}};
    return H::Success{in};
  });
  const S par = step(R"(["Parallel", [
      ["Tool_call", {"tool_name": "slow", "input": 5}], ["Tool_call", {"tool_name": "slow", "input": 2}],
      ["Tool_call", {"tool_name": "slow", "input": 1}], ["Tool_call", {"tool_name": "slow", "input": 4}],
      ["Tool_call", {"tool_name": "slow", "input": 3}]]])");
  auto run_with = [&](std::int64_t limit, Types::failure_policy policy) {
    meeting = std::make_unique<Rendezvous>(inputs.size(), limit);
    return f.run([&](W::execution_context ctx) {
      ctx.parallel_limit = limit;
      ctx.failure_policy = policy;
      return W::execute_step({}, ctx, par);
    });
  };
  // Fail fast answers the first error, once every branch has ended.
  auto fast = run_with(2, Types::failure_policy::Fail_fast{});
  ASSERT_FALSE(fast.has_value());
  EXPECT_EQ(error_text(fast.error()), R"(["External_failure","branch 2"])");
  meeting->expect_kept("limit 2");

  // Outputs in branch order, though the branches ended in reverse.
  auto go_on = run_with(5, Types::failure_policy::Continue_on_failure{});
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->dump(), "[5,1,3]");
  meeting->expect_kept("limit 5");

  // Conditional: on_failure runs once, at the empty path, and its output is
  // dropped.
  std::vector<std::string> on_failure_paths;
  int recorded = 0;
  f.tool("record", [&](const Json&) -> H {
    ++recorded;
    return H::Success{Json("handled")};
  });
  auto handled = f.run([&](W::execution_context ctx) {
    meeting = std::make_unique<Rendezvous>(inputs.size(), ctx.parallel_limit);
    ctx.failure_policy = Types::failure_policy::Conditional{
        step(R"(["Tool_call", {"tool_name": "record", "input": null}])")};
    ctx.checkpoint_callback = [&](const W::step_path& p, const Json&) { on_failure_paths.push_back(W::dotted(p)); };
    return W::execute_step({}, ctx, par);
  });
  ASSERT_TRUE(handled.has_value());
  EXPECT_EQ(handled->dump(), "[5,1,3]");
  meeting->expect_kept("default limit");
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
      {R::Majority, "[1.0, -0.0, 0.0]", "-0.0"},
      {R::Majority, R"([[1, "a"], ["a", 1], ["a", 1]])", R"(["a",1])"},
      {R::Majority, R"([{"k": [1, {"a": 2, "b": 3}]}, 5, {"k": [1, {"b": 3, "a": 2}]}, 5, 5])", "5"},
      {R::Majority, R"([{"a": 1, "a": 2}, {"a": 2, "a": 1}, {"a": 1, "a": 2}])", R"({"a":1,"a":2})"},
  };
  for (const auto& c : cases) {
    auto r = W::apply_reduce(c.reduce, parse(c.outputs).as_array());
    EXPECT_EQ(r ? r->dump() : error_text(r.error()), c.expected) << c.outputs;
  }
  // A NaN equals nothing, not even itself: each counts zero.
  const std::vector<Json> nans = {Json(std::nan("")), Json(std::nan("")), Json::array({Json(std::nan(""))}), Json(7)};
  EXPECT_EQ(W::apply_reduce(R::Majority, nans)->dump(), "7");
  // Many outputs, few of them alike: the most frequent wins, the earliest of
  // a tie.
  std::vector<Json> many;
  for (int i = 0; i < 20000; ++i) many.push_back(i % 1000 == 0 ? Json::object({{"v", Json(i % 3000)}}) : Json(i));
  EXPECT_EQ(W::apply_reduce(R::Majority, many)->dump(), R"({"v":0})");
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

  // The array's name is the element's alone: no later pair of it is seen.
  f.echo("echo");
  auto hidden = f.run(
      [&](const W::execution_context& ctx) {
        return W::execute_map_reduce({}, ctx, "items", step(R"(["Tool_call", {"tool_name": "echo", "input": "{{items}}"}])"),
                                     Types::reduce_strategy::Collect_all);
      },
      {{"items", parse(R"(["{{items}}", "{{other}}"])")}, {"other", Json("kept")}, {"items", Json("second")}});
  EXPECT_EQ(hidden->dump(), R"(["{{items}}","kept"])");
}

// The branches of a Parallel (the elements of a Map_reduce) through a tool
// that tells the probe which one runs.
struct Turns {
  Fixture f;
  Turn_probe* probe = nullptr;
  Turns() {
    f.tool("turn", [this](const Json& in) -> H {
      probe->visit(in.is_string() ? std::stoi(in.as_string()) : static_cast<int>(in.as_int()));
      return H::Success{in};
    });
  }
  static S parallel(int n) {
    std::string text = R"(["Parallel", [)";
    for (int i = 0; i < n; ++i)
      text += (i ? "," : "") + std::string(R"(["Tool_call", {"tool_name": "turn", "input": )") + std::to_string(i) + "}]";
    return step((text + "]]").c_str());
  }
};

TEST(Workflow_engine, ParallelBranchesTakeTheirTurnsInBranchOrder) {
  Turns t;
  const S eight = Turns::parallel(8);
  const S each = step(R"(["Tool_call", {"tool_name": "turn", "input": "{{items}}"}])");
  Busy_threads load;
  for (std::int64_t limit : {1, 2, 3}) {
    for (int rep = 0; rep < 50; ++rep) {
      Turn_probe probe;
      t.probe = &probe;
      auto r = t.f.run([&](W::execution_context ctx) {
        ctx.parallel_limit = limit;
        return W::execute_step({}, ctx, eight);
      });
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->dump(), "[0,1,2,3,4,5,6,7]");
      if (limit == 1) {
        ASSERT_EQ(probe.order(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "repetition " << rep;
      }
      ASSERT_LE(probe.most(), limit) << "repetition " << rep;
    }
  }
  // Map_reduce elements: one at a time, in order.
  for (int rep = 0; rep < 50; ++rep) {
    Turn_probe probe;
    t.probe = &probe;
    auto r = t.f.run(
        [&](const W::execution_context& ctx) {
          return W::execute_map_reduce({}, ctx, "items", each, Types::reduce_strategy::Collect_all);
        },
        {{"items", parse("[0, 1, 2, 3, 4, 5, 6, 7]")}});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(probe.order(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(probe.most(), 1);
  }
}

TEST(Workflow_engine, ParallelBranchesHoldThreadsOnlyWhileTheyRun) {
  // A thread per waiting branch would be 600 threads here.
  Turns t;
  Turn_probe probe;
  t.probe = &probe;
  auto r = t.f.run([&](W::execution_context ctx) {
    ctx.parallel_limit = 3;
    return W::execute_step({}, ctx, Turns::parallel(600));
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 600u);
  EXPECT_LE(probe.threads(), 3u);
}

TEST(Workflow_engine, ParallelStopsAtCancellationAndGoesOnAfterASuspension) {
  Turns t;
  Turn_probe probe;
  t.probe = &probe;
  // A branch cancels the run: no later branch begins, and nothing is left
  // behind once the scope has closed.
  t.f.registry->replace("cancel", [](const Json&, const Cancellation::token& token) -> H {
    Cancellation::request_cancel(token);
    return H::Success{Json()};
  });
  const S cancelling = step(R"(["Parallel", [["Tool_call", {"tool_name": "turn", "input": 0}],
      ["Tool_call", {"tool_name": "cancel", "input": null}], ["Tool_call", {"tool_name": "turn", "input": 2}],
      ["Tool_call", {"tool_name": "turn", "input": 3}]]])");
  EXPECT_THROW(t.f.run([&](W::execution_context ctx) {
    ctx.parallel_limit = 1;
    return W::execute_step({}, ctx, cancelling);
  }),
               Cancelled);
  EXPECT_EQ(probe.order(), (std::vector<int>{0}));

  // A suspension in a branch is raised at once; the later branches still run,
  // in order, in the run's scope.
  Turn_probe after;
  t.probe = &after;
  const S suspending = step(R"(["Parallel", [["Human_approval", {"prompt_template": "", "timeout": 60.0, "allowed_roles": []}],
      ["Tool_call", {"tool_name": "turn", "input": 1}], ["Tool_call", {"tool_name": "turn", "input": 2}]]])");
  t.f.run([&](W::execution_context ctx) {
    ctx.parallel_limit = 1;
    ctx.run_id = "run-parallel";
    EXPECT_THROW((void)W::execute_step({}, ctx, suspending), W::Workflow_suspended);
    return 0;
  });
  W::remove("run-parallel");
  EXPECT_EQ(after.order(), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vey::test
