#include "tools/bash_confirm.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vey {
namespace {

using D = Hook::hook_decision;
using P = Types::bash_confirm_policy;

Hook::hook_context bash(const char* args, bool interactive = false) {
  return Hook::hook_context{"bash", "c1", Json::parse(args).value(), interactive};
}

const D allow = D::Allow{};
const D deny = D::Block{"User denied bash command"};

TEST(Bash_confirm, DecisionsByPolicyAndPatterns) {
  std::vector<std::string> asked;
  Bash_confirm::ask_fn yes_to_ls = [&](const std::string& cmd) {
    asked.push_back(cmd);
    return cmd.rfind("ls", 0) == 0;
  };
  const Types::bash_confirm_config always{P::Always, {}};
  const Types::bash_confirm_config never{P::Never, {}};
  const Types::bash_confirm_config rm_asks{P::Never, {{".*rm ", P::Always}}};
  // The last matching pair wins; Pattern pairs and bad patterns are skipped.
  const Types::bash_confirm_config rm_first{P::Never, {{"rm", P::Always}}};
  const Types::bash_confirm_config layered{
      P::Always, {{"{", P::Never}, {".*danger", P::Always}, {".*", P::Pattern}, {"\\(", P::Never}}};
  struct Case {
    std::optional<Bash_confirm::ask_fn> ask;
    const Types::bash_confirm_config* config;
    Hook::hook_context ctx;
    D expected;
    std::vector<std::string> asked;
  } cases[] = {
      {std::nullopt, &always, bash(R"({"argv":["ls"]})"), deny, {}},
      {std::nullopt, &never, bash(R"({"argv":["rm","-rf","/"]})"), allow, {}},
      {std::nullopt, &always, Hook::hook_context{"read", "c", Json::object(), false}, allow, {}},
      {yes_to_ls, &always, bash(R"({"command":"ls -l"})"), allow, {"ls -l"}},
      {yes_to_ls, &always, bash(R"({"argv":["ls"]})"), deny, {R"({"argv":["ls"]})"}},
      {yes_to_ls, &rm_asks, bash(R"({"command":"rm -rf x"})"), deny, {"rm -rf x"}},
      {yes_to_ls, &rm_asks, bash(R"({"command":"ls x"})"), allow, {}},
      {yes_to_ls, &layered, bash(R"({"command":"ls"})"), allow, {}},
      {yes_to_ls, &layered, bash(R"({"command":"danger"})"), deny, {"danger"}},
      // Matching starts at the first character of the arguments' JSON text.
      {yes_to_ls, &rm_first, bash(R"({"command":"rm x"})"), allow, {}},
  };
  for (auto& c : cases) {
    asked.clear();
    auto hook = Bash_confirm::make_hook(c.ask, *c.config);
    EXPECT_EQ(hook(c.ctx), c.expected) << c.ctx.arguments.dump();
    EXPECT_EQ(asked, c.asked) << c.ctx.arguments.dump();
  }
}

// The console form: a prompt on standard error and one line read from
// standard input.
TEST(Bash_confirm, AsksAtTheConsoleOnlyWhenInteractive) {
  auto hook = Bash_confirm::make_hook(std::nullopt, {P::Always, {}});
  const int saved = ::dup(0);
  for (auto [line, expected] : {std::pair{"y\n", allow}, std::pair{"Yes please\n", allow}, std::pair{"no\n", deny},
                                std::pair{"\n", deny}, std::pair{"", deny}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line)));
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hook(bash(R"({"argv":["ls"]})", true)), expected) << line;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Allow bash command? [y/N]: ");
  }
  ::dup2(saved, 0);
  ::close(saved);
}

TEST(Cli_util, StripAnsiEscapes) {
  const std::string E = "\x1b";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {E + "[1;31mred" + E + "[0m", "red"},
      {"a" + E + "OPb", "ab"},
      {"a" + E + "(Bb", "aBb"},
      {"end" + E, "end" + E},
      {"x" + E + "[12;34", "x"},  // no final byte: the rest goes
      {E + "]0;t\x07z", "0;t\x07z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cli_util::strip_ansi_escapes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vey
