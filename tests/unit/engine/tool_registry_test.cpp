/*
 * Checks the registry that maps tool names to handlers, and the chain of hooks that can allow,
 * modify or block a tool call. Handlers cannot be compared directly, so each is built to answer
 * with its own tag, and a lookup is judged by running whatever was found. The hook test uses no
 * registry: it feeds scripted decisions to run_chain and records the arguments each hook was
 * given.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/engine/hook.hpp"
#include "core/engine/tool_registry.hpp"

namespace vey {
namespace {

using Types::handler_result;

// A handler answering Success with `tag`, so tests can tell handlers apart.
tool_handler answering(std::string tag) {
  return [tag](const Json&, const Cancellation::token&) -> handler_result { return handler_result::Success{tag}; };
}

Types::tool_descriptor descriptor(std::string name, std::string description = "") {
  Types::tool_descriptor d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.input_schema = Json::object({{"type", "object"}});
  return d;
}

// What the handler registered under `name` answers, or "none".
std::string answer_of(const Tool_registry& r, std::string_view name) {
  // An unknown name resolves to an empty value, which becomes "none", so a test can compare
  // strings whether or not the tool is there.
  auto h = r.resolve(name);
  if (!h) return "none";
  // The handler needs a token and a token needs a scope, so each lookup opens a short one. The
  // string is returned by value, as `result` ends with the lambda.
  return Scope::run([&](Scope& scope) {
    auto result = (*h)(Json(), Cancellation::create_token(scope));
    return std::get<handler_result::Success>(result).value.as_string();
  });
}

TEST(Tool_registry, RegisterReplaceUnregister) {
  Tool_registry r;
  ASSERT_TRUE(r.register_(descriptor("x"), answering("first")).has_value());
  // The refused registration has to leave the first handler in place, which the answer "first"
  // shows below.
  auto dup = r.register_(descriptor("x"), answering("second"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), Tool_registry::registry_error{Tool_registry::registry_error::Duplicate_tool{"x"}});
  EXPECT_EQ(answer_of(r, "x"), "first");

  // Unlike register_, this takes a bare name and overwrites an existing entry without an error.
  r.replace("x", answering("replaced"));
  EXPECT_EQ(answer_of(r, "x"), "replaced");

  ASSERT_TRUE(r.unregister("x").has_value());
  EXPECT_EQ(answer_of(r, "x"), "none");
  auto missing = r.unregister("x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Tool_registry::registry_error{Tool_registry::registry_error::Tool_not_found{"x"}});
}

TEST(Tool_registry, NamesSortedByBytes) {
  Tool_registry r;
  EXPECT_TRUE(r.names().empty());
  // Added out of order on purpose. By bytes, B (0x42) comes before _ (0x5f), a (0x61) and b
  // (0x62), and the two-byte name starting with 0xc3 comes last, which requires comparing bytes as
  // unsigned.
  for (const char* n : {"b", "B", "a", "\xc3\xa9", "_"}) r.replace(n, answering(n));
  EXPECT_EQ(r.names(), (std::vector<std::string>{"B", "_", "a", "b", "\xc3\xa9"}));
}

TEST(Tool_registry, CopyAllOverwritesAndKeepsTheRest) {
  Tool_registry source, target;
  source.replace("x", answering("source x"));
  target.replace("x", answering("target x"));
  target.replace("y", answering("target y"));
  Tool_registry::copy_all(source, target);
  EXPECT_EQ(answer_of(target, "x"), "source x");
  EXPECT_EQ(answer_of(target, "y"), "target y");
  EXPECT_EQ(source.names(), std::vector<std::string>{"x"});
  Tool_registry::copy_all(target, target);  // onto itself: no deadlock, no change
  EXPECT_EQ(target.names(), (std::vector<std::string>{"x", "y"}));
}

TEST(Tool_registry, FindDescriptorTakesTheFirst) {
  const std::vector<Types::tool_descriptor> tools = {descriptor("a", "first a"), descriptor("b"),
                                                     descriptor("a", "second a")};
  EXPECT_EQ(Tool_registry::find_descriptor(tools, "a")->description, "first a");
  // Matching is by exact case, so "A" does not find "a".
  EXPECT_FALSE(Tool_registry::find_descriptor(tools, "A"));
  EXPECT_FALSE(Tool_registry::find_descriptor({}, "a"));
}

TEST(Tool_registry, ConcurrentRegistrationAndLookup) {
  Tool_registry r;
  constexpr int kThreads = 4, kEach = 300;
  {
    // The jthreads join when this block ends, so the count below is taken after the last
    // registration and removal.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // The thread number is part of the name, so no two threads share one. A refused
          // registration or a failed lookup can then only come from the registry itself.
          const std::string name = std::to_string(t) + "-" + std::to_string(i);
          ASSERT_TRUE(r.register_(descriptor(name), answering(name)).has_value());
          ASSERT_TRUE(r.resolve(name).has_value());
          // The result is dropped; the call is there to read the whole table while other threads
          // change it.
          r.names();
          if (i % 2) {
            ASSERT_TRUE(r.unregister(name).has_value());
          }
        }
      });
  }
  // Each thread removes its odd-numbered names and keeps 150 of 300, which leaves 600 in all. The
  // halving is exact only while kEach is even.
  EXPECT_EQ(r.names().size(), std::size_t{kThreads} * kEach / 2);
}

// --- Hook chain ---------------------------------------------------------------------

TEST(Hook, RunChain) {
  using D = Hook::hook_decision;
  const Json a = Json::object({{"v", "A"}});
  const Json b = Json::object({{"v", "B"}});
  const Json c = Json::object({{"v", "C"}});
  const Json original = Json::object({{"v", "original"}});
  struct Case {
    const char* name;
    std::vector<D> answers;
    D expected;
    // Fewer than the answers when a Block comes early: in "block stops the chain" the third hook
    // is not asked, so this is 2 and not 3.
    std::size_t calls;  // hooks asked
  };
  const Case cases[] = {
      {"empty chain", {}, D::Allow{}, 0},
      {"allow only", {D::Allow{}, D::Allow{}}, D::Allow{}, 2},
      {"modify then allow", {D::Modify{a}, D::Allow{}}, D::Modify{a}, 2},
      {"last modify wins", {D::Modify{a}, D::Modify{b}}, D::Modify{b}, 2},
      {"block stops the chain", {D::Allow{}, D::Block{"r"}, D::Modify{c}}, D::Block{"r"}, 2},
      {"block after modify", {D::Modify{a}, D::Block{"no"}}, D::Block{"no"}, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<Json> seen;
    std::vector<Hook::tool_call_hook> hooks;
    // Each hook holds a copy of its scripted answer but shares `seen`, which therefore records the
    // arguments in the order the hooks were asked.
    for (const auto& answer : k.answers)
      hooks.push_back([&seen, answer](const Hook::hook_context& ctx) {
        EXPECT_EQ(ctx.tool_name, "t");
        EXPECT_EQ(ctx.tool_call_id, "id1");
        seen.push_back(ctx.arguments);
        return answer;
      });
    EXPECT_EQ(Hook::run_chain(hooks, {"t", "id1", original, false}), k.expected);
    // Stops the test on a mismatch, because the loop below uses positions in `seen` to index the
    // answers.
    ASSERT_EQ(seen.size(), k.calls);
    // Each hook sees the arguments left by the ones before it.
    Json current = original;
    // Replays the chain by hand. For Modify A then Modify B, hook 0 has to see the original and
    // hook 1 has to see A; B shows up only in the final decision.
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], current) << "hook " << i;
      if (auto* m = std::get_if<D::Modify>(&k.answers[i])) current = m->arguments;
    }
  }
}

}  // namespace
}  // namespace vey
