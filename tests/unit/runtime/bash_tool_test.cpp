/*
 * Exercises the shell tool inside a live runtime: which command policy it starts with, how the
 * tool is installed, and how commands behave when a scripted model or a direct caller runs them.
 * Installation puts "bash" in the runtime's tool registry, so the tests that run commands install
 * first and resolve or invoke afterwards. A command then passes the policy, runs in a workspace
 * directory, and comes back as a tool result. The tests judge it by that result and, in the
 * scripted run, by the events logged around it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/runtime.hpp"
#include "tools/bash_policy.hpp"
#include "tools/bash_tool.hpp"
#include "unit/runtime/runtime_fixture.hpp"

namespace vey::test {
namespace {

using E = Types::event;

TEST_F(Runtime_test, TheDefaultCommandPolicyIsCoder) {
  with_runtime({}, [&](Runtime::t& rt) {
    ASSERT_NE(rt.bash_policy, nullptr);
    EXPECT_EQ(rt.bash_policy->name, "Coder");
  });
  auto ro = std::make_shared<const Bash_policy::t>(Bash_policy::read_only());
  with_runtime({.bash_policy = ro}, [&](Runtime::t& rt) { EXPECT_EQ(rt.bash_policy->name, "ReadOnly"); });
}

// The order of steps matters here. Two refused installs come first, so the later success shows
// that a refusal leaves the runtime installable, and the last call shows that a success does not.
TEST_F(Runtime_test, InstallingTheShellToolNeedsItsServicesAndHappensOnce) {
  with_runtime({}, [&](Runtime::t& rt) {
    auto missing_processes = Runtime::install_bash_tool(rt, nullptr);
    ASSERT_FALSE(missing_processes.has_value());
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // "starts with". Whatever follows the prefix in the message is free to change.
    EXPECT_EQ(error_text(missing_processes.error()).rfind("Invalid_input: install_bash_tool requires ?process_mgr", 0), 0u);
    auto missing_files =
        Runtime::install_bash_tool(rt, Bash_runner::real_process_manager(), Bash_runner::real_clock(), nullptr);
    ASSERT_FALSE(missing_files.has_value());
    EXPECT_EQ(error_text(missing_files.error()).rfind("Invalid_input: install_bash_tool requires ?fs", 0), 0u);
    EXPECT_FALSE(rt.bash_tool_installed.load());
    EXPECT_FALSE(rt.tool_registry.resolve("bash").has_value());

    // The clock is optional.
    ASSERT_TRUE(Runtime::install_bash_tool(rt, Bash_runner::real_process_manager(), nullptr));
    EXPECT_TRUE(rt.bash_tool_installed.load());
    EXPECT_TRUE(rt.tool_registry.resolve("bash").has_value());
    EXPECT_EQ(Runtime::install_bash_tool(rt).error(),
              error_category{error_category::Invalid_input{"bash tool already installed"}});
  });
}

// A scripted model asks for "bash" twice: once in the runtime's workspace,
// once refused by the policy.
TEST_F(Runtime_test, AModelRunsShellCommandsThroughTheInstalledTool) {
  std::filesystem::create_directories(dir_ + "/work");
  auto ws = Workspace::of_dir(Workspace::make_policy({}), dir_ + "/work").value();
  // One reply is used per model turn. The first two ask for a tool, so the loop runs it and asks
  // the model again; the third is plain text, which ends the run with "done".
  auto [llm, history] = Mock_provider::create({
      Mock_provider::Tool_calls_reply{
          std::nullopt,
          {call("c1", "bash", Json::object({{"argv", Json::array({"sh", "-c", "pwd; echo hello from bash"})}}))}},
      Mock_provider::Tool_calls_reply{
          std::nullopt, {call("c2", "bash", Json::object({{"argv", Json::array({"rm", "-rf", "/"})}}))}},
      Mock_provider::Text_reply{"done"},
  });
  Event_log log;
  with_runtime({.events = log.service(), .llm = llm, .workspace = ws}, [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::install_bash_tool(rt));
    ASSERT_TRUE(Runtime::register_agent(rt, agent("coder", {Builtin_tools::bash_tool()})));
    auto r = Runtime::invoke(rt, "coder", "look around");
    ASSERT_TRUE(r.has_value()) << error_text(r.error().error);
    EXPECT_EQ(text_of(r), "done");
    std::vector<std::string> tool_texts;
    for (const auto& m : r->conversation.messages)
      if (m.role == Types::message_role::Tool) tool_texts.push_back(Message::text_of_message(m));
    ASSERT_EQ(tool_texts.size(), 2u);
    // The C++ literal "\\n" is a backslash followed by the letter n. The model receives the result
    // as JSON text, where the newlines of stdout are escaped. The path is compared with the
    // workspace's own root, since that is the directory the shell was started in.
    EXPECT_NE(tool_texts[0].find(ws.roots.front() + "\\nhello from bash\\n"), std::string::npos) << tool_texts[0];
    EXPECT_NE(tool_texts[1].find("policy rejected"), std::string::npos) << tool_texts[1];
  });
  auto invoked = events_of<E::Bash_invoked>(log.events());
  auto completed = events_of<E::Bash_completed>(log.events());
  // Two calls were made but one pair of events is expected: a command the policy rejects is never
  // started, so it logs neither an invocation nor a completion.
  ASSERT_EQ(invoked.size(), 1u);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(invoked[0].task_id, completed[0].task_id);
  EXPECT_EQ(invoked[0].cwd, ws.roots.front());
  EXPECT_EQ(completed[0].exit_code, 0);
}

TEST_F(Runtime_test, EachCallsRegistryRunsTheShellInTheCallsWorkspace) {
  std::filesystem::create_directories(dir_ + "/other");
  auto other = Workspace::of_dir(Workspace::make_policy({}), dir_ + "/other").value();
  with_runtime({}, [&](Runtime::t& rt) {
    // Taken before the install to show that a per-call registry reflects what the runtime holds at
    // that moment. The registry used below is therefore built again after installing.
    auto before = Runtime::per_call_registry(rt, other);
    EXPECT_FALSE(before->resolve("bash").has_value());
    ASSERT_TRUE(Runtime::install_bash_tool(rt));
    auto registry = Runtime::per_call_registry(rt, other);
    auto bash = registry->resolve("bash");
    ASSERT_TRUE(bash.has_value());
    // The handler needs a cancellation token, and a token belongs to a scope, so the call runs
    // inside one and its result is handed out as the return value.
    auto r = Scope::run([&](Scope& s) {
      return (*bash)(Json::object({{"argv", Json::array({"pwd"})}}), Cancellation::create_token(s));
    });
    auto* ok = std::get_if<H::Success>(&r);
    ASSERT_NE(ok, nullptr);
    // The handler's JSON value is read directly here, so the newline that pwd prints is a real
    // one, unlike the escaped form in a tool message.
    EXPECT_EQ(ok->value.find("stdout")->as_string(), other.roots.front() + "\n");
  });
}

}  // namespace
}  // namespace vey::test
