// Step trees and values as deep as a run admits, walked on a thread whose
// stack is far smaller than the walk needs: every walk keeps to a bounded
// part of the thread's own stack, whatever the depth.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "unit/types/small_stack.hpp"
#include "unit/workflow/workflow_fixture.hpp"
#include "workflow/expression.hpp"

namespace vey::test {
namespace {

// Far below what 255 nested steps take on any build.
constexpr std::size_t kSmallThreadStack = 192 << 10;

std::string nest_deeply(const std::string& open, const std::string& inner, const std::string& close, int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  out += inner;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

const std::string kEchoOne = R"(["Tool_call", {"tool_name": "echo", "input": 1}])";

TEST(Workflow_deep_walks, StepsNestedAsDeepAsARunAllowsOnASmallStack) {
  struct Case {
    const char* name;
    std::string open, close;
    std::string output;  // of 255 levels
    // Of 256 levels, when the steps too deep do not fail the whole step (a
    // Map_reduce drops its failed elements).
    std::optional<std::string> deeper_output{};
  };
  const std::string arrays = nest_deeply("[", "1", "]", 255);
  const Case cases[] = {
      {"Sequential", R"(["Sequential", [)", "]]", arrays},
      {"Parallel", R"(["Parallel", [)", "]]", arrays},
      {"Conditional",
       R"(["Conditional", {"condition": ["Literal", true], "else_step": null, "then_step": )", "}]", "1"},
      {"Map_reduce", R"(["Map_reduce", {"over": "xs", "reduce": ["Collect_all"], "step": )", "}]", arrays,
       nest_deeply("[", "", "]", 256)},
  };
  // Each Map_reduce level finds its element an array one level shallower.
  const Types::json_pairs variables{{"xs", *Json::parse(nest_deeply("[", "1", "]", 256))}};
  const std::string too_deep = R"(["Invalid_input","Workflow steps nested deeper than 256 levels at step_path [)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const S fits = step(nest_deeply(c.open, kEchoOne, c.close, 255).c_str());
    const S deeper = step(nest_deeply(c.open, kEchoOne, c.close, 256).c_str());
    Types::testing::on_thread_with_stack(kSmallThreadStack, [&] {
      Fixture f;
      f.echo("echo");
      auto out = f.run([&](const W::execution_context& ctx) { return W::execute_step({}, ctx, fits); }, variables);
      ASSERT_TRUE(out) << error_text(out.error());
      EXPECT_EQ(out->dump(), Json::parse(c.output)->dump());
      auto refused = f.run([&](const W::execution_context& ctx) { return W::execute_step({}, ctx, deeper); }, variables);
      if (c.deeper_output) {
        ASSERT_TRUE(refused) << error_text(refused.error());
        EXPECT_EQ(refused->dump(), Json::parse(*c.deeper_output)->dump());
      } else {
        ASSERT_FALSE(refused);
        EXPECT_EQ(error_text(refused.error()).substr(0, too_deep.size()), too_deep);
      }
    });
  }
}

TEST(Workflow_deep_walks, MajorityOfDeepOutputsOnASmallStack) {
  // Outputs nested 9,000 levels, one of them twice.
  Types::testing::on_thread_with_stack(kSmallThreadStack, [] {
    Fixture f;
    f.tool("deep", [](const Json& in) {
      return H::Success{*Json::parse(nest_deeply("[", Json(in.as_string()).dump(), "]", 9000))};
    });
    const S majority = step(R"(["Map_reduce", {"over": "xs", "reduce": ["Majority"],
        "step": ["Tool_call", {"tool_name": "deep", "input": "{{xs}}"}]}])");
    auto out = f.run([&](const W::execution_context& ctx) { return W::execute_step({}, ctx, majority); },
                     {{"xs", parse(R"(["a", "b", "c", "b"])")}});
    ASSERT_TRUE(out) << error_text(out.error());
    EXPECT_TRUE(Expression::json_equal(*out, *Json::parse(nest_deeply("[", R"("b")", "]", 9000))));
  });
}

TEST(Workflow_deep_walks, DeepSuspensionAndResumeOnASmallStack) {
  // An approval under 250 Sequentials suspends and resumes. Under 4,990 the
  // run would never reach it, yet a stored checkpoint may name it: the resume
  // walk goes down to it and fails at the first step too deep. Under 4,990
  // Sequentials and a Parallel, it is found before any run.
  const std::string approval_then_echo = R"(["Human_approval", {"prompt_template": "ok?", "timeout": 60.0,
      "allowed_roles": []}], ["Tool_call", {"tool_name": "echo", "input": "after"}])";
  const S root = step(nest_deeply(R"(["Sequential", [)", approval_then_echo, "]]", 250).c_str());
  const S deepest = step(nest_deeply(R"(["Sequential", [)", approval_then_echo, "]]", 4990).c_str());
  const S unresumable = step(nest_deeply(R"(["Sequential", [)",
                                         R"(["Parallel", [["Human_approval", {"prompt_template": "ok?",
                                            "timeout": 60.0, "allowed_roles": []}]]])",
                                         "]]", 4990)
                                 .c_str());
  Types::testing::on_thread_with_stack(kSmallThreadStack, [&] {
    Fixture f;
    std::atomic<int> echoed{0};
    f.tool("echo", [&](const Json& in) {
      ++echoed;
      return H::Success{in};
    });
    std::optional<Types::workflow_checkpoint> checkpoint;
    f.run([&](W::execution_context ctx) {
      ctx.run_id = "deep-walks-resume";
      try {
        (void)W::execute_step({}, ctx, root);
        ADD_FAILURE() << "did not suspend";
      } catch (const W::Workflow_suspended& s) {
        checkpoint = s.checkpoint();
      }
      return 0;
    });
    W::remove("deep-walks-resume");
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->step_path, W::step_path(250, 0));
    EXPECT_EQ(echoed, 0);
    auto resumed =
        f.run([&](const W::execution_context& ctx) { return W::resume_from_checkpoint(ctx, root, *checkpoint); });
    ASSERT_TRUE(resumed) << error_text(resumed.error());
    EXPECT_EQ(echoed, 1);

    checkpoint->step_path = W::step_path(4990, 0);
    auto refused =
        f.run([&](const W::execution_context& ctx) { return W::resume_from_checkpoint(ctx, deepest, *checkpoint); });
    ASSERT_FALSE(refused);
    const std::string too_deep = R"(["Invalid_input","Workflow steps nested deeper than 256 levels at step_path [)";
    EXPECT_EQ(error_text(refused.error()).substr(0, too_deep.size()), too_deep);
    EXPECT_EQ(echoed, 1);

    EXPECT_EQ(W::unresumable_approval(unresumable), std::optional(W::step_path(4991, 0)));
  });
}

}  // namespace
}  // namespace vey::test
