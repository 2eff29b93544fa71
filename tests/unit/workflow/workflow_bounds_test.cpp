// The work of one run: its steps and its recursion through sub-workflows
// counted across branches, the depth of its steps carried into Parallel
// branches, and the threads that Parallels hold however they nest.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "unit/platform/turn_probe.hpp"
#include "unit/workflow/workflow_fixture.hpp"

namespace vey::test {
namespace {

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

W::registered_workflow definition(const std::string& id, const std::string& steps) {
  return W::registered_workflow{Types::workflow_def{.id = id,
                                                    .name = id,
                                                    .version = 1,
                                                    .steps = step(steps.c_str()),
                                                    .variables = {},
                                                    .failure_policy = Types::failure_policy::Fail_fast{},
                                                    .parallel_limit = 4,
                                                    .timeout = 60}};
}

std::string sub(const std::string& id) { return R"(["Sub_workflow", {"workflow_id": ")" + id + R"(", "variables": []}])"; }
const std::string kTool = R"(["Tool_call", {"tool_name": "count", "input": 1}])";

// `inner` inside `levels` one-branch Parallels.
std::string parallel_chain(int levels, const std::string& inner) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += R"(["Parallel", [)";
  out += inner;
  for (int i = 0; i < levels; ++i) out += "]]";
  return out;
}

// A fixture whose tool "count" counts its calls, those made on another
// thread than the run's, and the most threads the process had at one of
// them.
struct Counting {
  Fixture f;
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> elsewhere{0};
  std::atomic<std::size_t> most_threads{0};
  std::thread::id home;
  bool sample_threads = false;
  Counting() {
    f.tool("count", [this](const Json& in) -> H {
      const auto call = ++calls;
      if (std::this_thread::get_id() != home) ++elsewhere;
      // Idle threads stay a while: a sample now and then sees the peak.
      if (sample_threads && call % 8 == 1)
        for (std::size_t now = process_threads(), m = most_threads; now > m && !most_threads.compare_exchange_weak(m, now);) {
        }
      return H::Success{in};
    });
  }
  void add(const std::string& id, const std::string& steps) { f.workflows.insert_or_assign(id, definition(id, steps)); }

  // Runs workflow `id` as a whole run; its result, the refusal's error text
  // ("refused: ..."), and the steps counted.
  struct outcome {
    std::string text;
    std::uint64_t steps = 0;
  };
  outcome run(const std::string& id, Types::json_pairs variables = {},
              Types::failure_policy policy = Types::failure_policy::Fail_fast{}, W::run_bounds::limits limits = {}) {
    outcome out;
    home = std::this_thread::get_id();
    f.run(
        [&](W::execution_context ctx) {
          ctx.bounds = std::make_shared<W::run_bounds>(limits);
          ctx.failure_policy = policy;
          ctx.workflow_id = [id] { return std::optional<std::string>(id); };
          try {
            auto r = W::execute_workflow(ctx, f.workflows.at(id));
            out.text = r ? r->outputs.front().second.dump() : error_text(r.error());
          } catch (const W::Run_refused& refused) {
            out.text = "refused: " + error_text(refused.error());
          }
          out.steps = ctx.bounds->steps();
          return 0;
        },
        std::move(variables));
    return out;
  }
};

Json numbers(int n) {
  Json a = Json::array();
  for (int i = 0; i < n; ++i) a.push_back(Json(i));
  return a;
}

TEST(Workflow_bounds, OrdinaryLargeRunsPassAndEveryStepIsCounted) {
  Counting c;
  c.add("leaf", kTool);
  const std::string each_item = R"(["Tool_call", {"tool_name": "count", "input": "{{items}}"}])";
  std::string branches;
  for (int i = 0; i < 100'000; ++i) branches += (i ? "," : "") + kTool;
  struct Case {
    const char* name;
    std::string steps;
    std::uint64_t expected_steps;
  } cases[] = {
      {"Map_reduce over 100,000 elements",
       R"(["Map_reduce", {"over": "items", "step": )" + each_item + R"(, "reduce": ["Collect_all"]}])", 100'001},
      {"Parallel of 100,000 branches", R"(["Parallel", [)" + branches + "]]", 100'001},
      {"Map_reduce over 100,000 elements of a Sub_workflow",
       R"(["Map_reduce", {"over": "items", "step": )" + sub("leaf") + R"(, "reduce": ["Collect_all"]}])",
       200'001},
  };
  for (const auto& k : cases) {
    c.add("root", k.steps);
    c.calls = 0;
    auto out = c.run("root", {{"items", numbers(100'000)}});
    EXPECT_EQ(out.text.substr(0, 1), "[") << k.name << ": " << out.text.substr(0, 200);
    EXPECT_EQ(out.steps, k.expected_steps) << k.name;
    EXPECT_EQ(c.calls, 100'000u) << k.name;
  }
}

TEST(Workflow_bounds, RunawayRunsAreRefusedAtTheirBound) {
  const std::string steps_text = R"(refused: ["Invalid_input","Workflow run exceeded the limit of 1000000 steps"])";
  auto recursion_text = [](const char* id) {
    return std::string(R"(refused: ["Invalid_input","Workflow run exceeded the limit of 10000 runs of a workflow )"
                       R"(already on its own call stack (sub-workflow ')") +
           id;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> definitions;  // the first is run
    std::string expected;
    std::uint64_t most_calls;
    Types::failure_policy policy = Types::failure_policy::Fail_fast{};
    W::run_bounds::limits limits{};
  };
  std::vector<Case> cases = {
      {"a Parallel of a tool and two runs of itself",
       {{"Y", R"(["Parallel", [)" + kTool + "," + sub("Y") + "," + sub("Y") + "]]"}},
       recursion_text("Y"),
       W::max_recursive_runs + 1},
      {"recursion through another workflow",
       {{"A", R"(["Parallel", [)" + sub("B") + "," + sub("B") + "]]"},
        {"B", R"(["Sequential", [)" + kTool + "," + sub("A") + "]]"}},
       recursion_text(""),
       W::max_recursive_runs + 1},
      // Failures that the policy or a Map_reduce would pass over, at a
      // lower limit: the refusal ends the run all the same.
      {"Map_reduce in Map_reduce under Continue_on_failure",
       {{"grid", R"(["Map_reduce", {"over": "rows", "step": ["Map_reduce", {"over": "cols", "step": )" + kTool +
                     R"(, "reduce": ["Collect_all"]}], "reduce": ["Collect_all"]}])"}},
       R"(refused: ["Invalid_input","Workflow run exceeded the limit of 10000 steps"])",
       10'000,
       Types::failure_policy::Continue_on_failure{},
       {.steps = 10'000}},
  };
  // F_k: a Parallel of two runs of F_(k-1), all distinct: 2^20 leaves.
  Case fan{"a fan of distinct definitions 20 levels deep", {}, steps_text, W::max_run_steps};
  for (int k = 20; k >= 1; --k)
    fan.definitions.emplace_back("F" + std::to_string(k), R"(["Parallel", [)" + sub("F" + std::to_string(k - 1)) + "," +
                                                              sub("F" + std::to_string(k - 1)) + "]]");
  fan.definitions.emplace_back("F0", kTool);
  cases.push_back(fan);

  for (const auto& k : cases) {
    Counting c;
    for (const auto& [id, steps] : k.definitions) c.add(id, steps);
    auto out = c.run(k.definitions.front().first, {{"rows", numbers(101)}, {"cols", numbers(100)}}, k.policy,
                     k.limits);
    EXPECT_EQ(out.text.substr(0, k.expected.size()), k.expected) << k.name << ": " << out.text.substr(0, 300);
    // Steps begun when the bound was passed may still count; none after.
    EXPECT_LE(out.steps, k.limits.steps + max_line_threads + 1) << k.name;
    EXPECT_LE(c.calls, k.most_calls) << k.name;
  }
}

TEST(Workflow_bounds, BranchesRunningWhenTheBoundIsPassedAreCancelled) {
  // One branch waits in its tool until the run is cancelled, while the other
  // passes the step bound (lowered here): the refusal cancels the run, and
  // the waiting branch ends at once instead of running to its end.
  Counting c;
  std::atomic<bool> saw_cancel{false};
  c.f.registry->replace("wait", [&](const Json&, const Cancellation::token& token) -> H {
    for (int i = 0; i < 60'000 && !Cancellation::is_cancelled(token); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_cancel = Cancellation::is_cancelled(token);
    return H::Success{Json()};
  });
  c.add("root", R"(["Parallel", [["Tool_call", {"tool_name": "wait", "input": null}],
      ["Map_reduce", {"over": "rows", "step": ["Map_reduce", {"over": "cols", "step": )" + kTool +
                    R"(, "reduce": ["Collect_all"]}], "reduce": ["Collect_all"]}]]])");
  auto out = c.run("root", {{"rows", numbers(101)}, {"cols", numbers(100)}}, Types::failure_policy::Fail_fast{},
                   {.steps = 10'000});
  EXPECT_EQ(out.text, R"(refused: ["Invalid_input","Workflow run exceeded the limit of 10000 steps"])");
  EXPECT_TRUE(saw_cancel);
}

TEST(Workflow_bounds, StepDepthIsCountedThroughBranchesAndSubWorkflows) {
  // Each run calls the tool once, as deep as the first case lets it; the
  // refused ones then go one level too deep.
  const std::string too_deep = R"(["Invalid_input","Workflow steps nested deeper than 256 levels at step_path [)";
  auto then_deeper = [](int levels) {
    return R"(["Sequential", [)" + kTool + "," + parallel_chain(levels, kTool) + "]]";
  };
  struct Case {
    const char* name;
    std::string root;
    std::string inner;  // the definition of "inner", when used
    std::string expected_prefix;
  } cases[] = {
      {"255 one-branch Parallels", parallel_chain(255, kTool), "", "[[[["},
      {"256 one-branch Parallels", parallel_chain(254, then_deeper(1)), "", too_deep},
      {"4,990 one-branch Parallels", parallel_chain(200, then_deeper(4790)), "", too_deep},
      {"Parallels around a sub-workflow of Parallels", R"(["Parallel", [)" + sub("inner") + "]]",
       parallel_chain(253, kTool), "[[[["},
      {"Parallels around a sub-workflow of more Parallels", R"(["Parallel", [)" + sub("inner") + "]]",
       parallel_chain(252, then_deeper(1)), too_deep},
  };
  for (const auto& k : cases) {
    Counting c;
    c.sample_threads = true;
    c.add("root", k.root);
    if (!k.inner.empty()) c.add("inner", k.inner);
    const std::size_t before = process_threads();
    auto out = c.run("root");
    EXPECT_EQ(out.text.substr(0, k.expected_prefix.size()), k.expected_prefix) << k.name << ": " << out.text.substr(0, 300);
    EXPECT_EQ(c.calls, 1u) << k.name;
    // One-branch Parallels run on the thread that awaits them.
    EXPECT_EQ(c.elsewhere, 0u) << k.name;
    EXPECT_LE(c.most_threads, before) << k.name;
  }
}

TEST(Workflow_bounds, NestedParallelsHoldAtMostTheAllowanceOfThreads) {
  // A two-branch fan 14 levels deep, as nested Parallels and as Parallels of
  // two runs of distinct sub-workflows: 16,384 tool calls, where a thread per
  // waiting branch would be 16,383 threads.
  std::string nested = kTool;
  for (int k = 0; k < 14; ++k) nested = R"(["Parallel", [)" + nested + "," + nested + "]]";
  Busy_threads load;
  for (int rep = 0; rep < 2; ++rep) {
    for (bool through_subs : {false, true}) {
      Counting c;
      c.sample_threads = true;
      c.add("F0", kTool);
      for (int k = 1; k <= 14; ++k)
        c.add("F" + std::to_string(k),
              R"(["Parallel", [)" + sub("F" + std::to_string(k - 1)) + "," + sub("F" + std::to_string(k - 1)) + "]]");
      c.add("root", through_subs ? sub("F14") : nested);
      const std::size_t before = process_threads();
      auto out = c.run("root");
      EXPECT_EQ(out.text.substr(0, 2), "[[") << out.text.substr(0, 200);
      EXPECT_EQ(c.calls, 16'384u);
      EXPECT_LE(c.most_threads, before + max_line_threads) << "repetition " << rep << " through_subs " << through_subs;
    }
  }
}

TEST(Workflow_bounds, NestedParallelsAtLimitOneRunStrictlyInOrder) {
  // Parallels at limit 1 nested three deep: the leaves run one at a time in
  // the order of the tree, however the threads are loaded.
  Busy_threads load;
  Fixture f;
  Turn_probe* probe = nullptr;
  f.tool("turn", [&](const Json& in) -> H {
    probe->visit(static_cast<int>(in.as_int()), std::chrono::microseconds(50));
    return H::Success{in};
  });
  int leaf = 0;
  std::function<std::string(int)> tree = [&](int depth) -> std::string {
    if (depth == 0) return R"(["Tool_call", {"tool_name": "turn", "input": )" + std::to_string(leaf++) + "}]";
    std::string out = R"(["Parallel", [)";
    for (int i = 0; i < 3; ++i) out += (i ? "," : "") + tree(depth - 1);
    return out + "]]";
  };
  const S root = step(tree(3).c_str());
  std::vector<int> expected(27);
  for (int i = 0; i < 27; ++i) expected[static_cast<std::size_t>(i)] = i;
  for (int rep = 0; rep < 30; ++rep) {
    Turn_probe p;
    probe = &p;
    auto r = f.run([&](W::execution_context ctx) {
      ctx.parallel_limit = 1;
      return W::execute_step({}, ctx, root);
    });
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(p.order(), expected) << "repetition " << rep;
    ASSERT_EQ(p.most(), 1);
    ASSERT_EQ(p.threads(), 1u);
  }
}

}  // namespace
}  // namespace vey::test
