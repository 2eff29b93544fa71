#include "tools/bash_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/checked_open.hpp"
#include "platform/clock.hpp"
#include "platform/fiber.hpp"
#include "unit/child_process.hpp"
#include "unit/process/group_probe.hpp"
#include "unit/tools/bash_test_support.hpp"

namespace vey {
namespace {

using namespace std::chrono_literals;
using Types::error_category;
using H = Types::handler_result;
using Ev = Types::event;

class Events {
 public:
  std::function<void(const Ev&)> publish() {
    return [this](const Ev& e) {
      std::lock_guard l(m_);
      events_.push_back(e);
    };
  }
  std::vector<Ev> all() const {
    std::lock_guard l(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Ev> events_;
};

// Peak resident memory of this process, in KiB.
long peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The runner's answer in one line: the output of a run, or its refusal.
std::string outcome_of(const H& r) {
  if (const auto* e = std::get_if<H::Error>(&r)) return error_text(e->category) + " | " + e->message;
  return "ran: " + std::get<H::Success>(r).value.find("stdout")->as_string();
}

class Bash_runner_test : public ::testing::Test {
 protected:
  testing::Temp_workspace tmp;
  Events events;

  Bash_runner::config config() {
    return Bash_runner::config{
        .policy = nullptr,
        .workspace = tmp.ws(),
        .publish = events.publish(),
        .processes = Bash_runner::real_process_manager(),
        .time = nullptr,
        .files = Bash_runner::real_file_system(),
        .spawn_unavailable = {},
        .environment = {},
    };
  }
  H call(const Json& input, Bash_runner::config c) {
    auto handler = Bash_runner::make_handler(std::move(c));
    return Scope::run([&](Scope& scope) { return handler(input, Cancellation::create_token(scope)); });
  }
  H call(const Json& input) { return call(input, config()); }
  // In a forked child: the answers to `input` with the descriptor table
  // free, then full but for `left` descriptors, one a line, followed by what
  // `then` adds once the table is free again; nullopt where the table cannot
  // be filled.
  std::optional<std::string> free_then_full(const Json& input, int left,
                                            const std::function<std::string()>& then = {}) {
    return test::in_child([&]() -> std::optional<std::string> {
      // Free first: a sanitizer's checks, which need descriptors of their
      // own, meet the call's code before the table is full.
      std::string text = outcome_of(call(input)) + "\n";
      auto held = test::fill_descriptors(left);
      if (!held) return std::nullopt;
      text += outcome_of(call(input)) + "\n";
      for (int fd : *held) ::close(fd);
      return then ? text + then() : text;
    });
  }
  static Json sh(const std::string& script, double timeout = 30) {
    return Json::object({{"argv", Json::array({"sh", "-c", script})}, {"timeout", timeout}});
  }
  static Json success(const H& r) {
    auto* s = std::get_if<H::Success>(&r);
    EXPECT_NE(s, nullptr) << Types::handler_result_to_json(r).dump();
    return s ? s->value : Json();
  }
  // The run's two events: the same task, in order.
  std::pair<Ev::Bash_invoked, Ev::Bash_completed> pair() {
    auto all = events.all();
    EXPECT_EQ(all.size(), 2u);
    if (all.size() != 2) return {};
    auto inv = std::get<Ev::Bash_invoked>(all[0]);
    auto done = std::get<Ev::Bash_completed>(all[1]);
    EXPECT_EQ(inv.task_id, done.task_id);
    EXPECT_EQ(inv.argv, done.argv);
    EXPECT_EQ(done.tool_name, "bash");
    return {inv, done};
  }
};

TEST_F(Bash_runner_test, RefusedCallsRunNothingAndPublishNothing) {
  struct Case {
    const char* input;
    error_category category;
    const char* message;
  } cases[] = {
      {R"({"argv":"ls"})", error_category::Invalid_input{"empty argv"}, "argv validation failed"},
      {R"({})", error_category::Invalid_input{"empty argv"}, "argv validation failed"},
      {R"({"argv":["ls"],"cwd":"../x"})", error_category::Invalid_input{"path contains .."}, "invalid cwd: ../x"},
      {R"({"argv":["rm","-rf","/"]})", error_category::Permission_denied{"Blacklist: rm-rf-root"}, "policy rejected"},
  };
  for (const auto& c : cases) {
    auto r = call(Json::parse(c.input).value());
    auto* e = std::get_if<H::Error>(&r);
    ASSERT_NE(e, nullptr) << c.input;
    EXPECT_EQ(e->category, c.category) << c.input;
    EXPECT_EQ(e->message, c.message) << c.input;
    EXPECT_FALSE(e->retryable);
  }
  EXPECT_TRUE(events.all().empty());
  EXPECT_THROW(call(Json::parse(R"({"argv":["ls"],"cwd":7})").value()), std::invalid_argument);
}

TEST_F(Bash_runner_test, RunsTheProgramAndReportsBothStreams) {
  std::filesystem::create_directories(tmp.root() / "sub");
  auto in = sh("pwd; printf 'err\\033[31m!\\033[0m' >&2; exit 3", 2.5);
  in.push_back("cwd", "sub");
  const auto& out = success(call(in));
  const std::string sub = Workspace::root(tmp.ws()) + "/sub";
  EXPECT_EQ(out.dump(), Json::object({{"stdout", sub + "\n"},
                                      {"stderr", "err!"},
                                      {"exit_code", 3},
                                      {"duration", out.find("duration")->as_float()},
                                      {"truncated", false}})
                            .dump());
  auto [inv, done] = pair();
  EXPECT_EQ(inv.argv, (std::vector<std::string>{"sh", "-c", "pwd; printf 'err\\033[31m!\\033[0m' >&2; exit 3"}));
  EXPECT_EQ(inv.cwd, sub);
  EXPECT_EQ(inv.timeout, 2.5);
  EXPECT_EQ(inv.risk, "Low");
  EXPECT_NEAR(inv.started_at, Clock::now(), 10);
  EXPECT_EQ(done.exit_code, 3);
  EXPECT_FALSE(done.stdout_truncated || done.stderr_truncated);
}

// A "." or ".." that a backslash splits off the working directory (or the
// target of a link in it) is a dot: ".\\sub" runs in sub, and a link that
// climbs out with "..\\" is refused before anything runs.
TEST_F(Bash_runner_test, DotsSplitOffByBackslashesAreDots) {
  const std::filesystem::path outside = tmp.root().string() + "_outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(tmp.root() / "sub");
  std::filesystem::create_directories(tmp.root() / "x");
  const std::string name = outside.filename().string();
  std::filesystem::create_symlink("x\\..\\..\\" + name, tmp.root() / "l");
  std::filesystem::create_symlink("..\\" + name, tmp.root() / "m");
  for (const char* cwd : {"l", "m"}) {
    auto in = sh("pwd");
    in.push_back("cwd", cwd);
    auto r = call(in);
    auto* e = std::get_if<H::Error>(&r);
    ASSERT_NE(e, nullptr) << cwd;
    EXPECT_EQ(e->category, error_category{error_category::Invalid_input{"absolute path not under any workspace root"}});
    EXPECT_EQ(e->message, std::string("invalid cwd: ") + cwd);
  }
  EXPECT_TRUE(events.all().empty());
  auto in = sh("pwd");
  in.push_back("cwd", ".\\sub");
  EXPECT_EQ(success(call(in)).find("stdout")->as_string(), Workspace::root(tmp.ws()) + "/sub\n");
  std::filesystem::remove_all(outside);
}

// The real file system, with something done to the workspace just before
// each directory is opened: after the admission, before the run.
struct Changing_files final : Bash_runner::file_system {
  std::function<void()> before_open;
  std::shared_ptr<Bash_runner::file_system> real = Bash_runner::real_file_system();
  std::expected<Descriptors::owned, int> open_directory(const std::string& path) override {
    if (before_open) before_open();
    return real->open_directory(path);
  }
};

// Exchanges two entries of a directory (a directory and a link) in place.
void exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
}

// A working directory that must be resolved a component at a time, with the
// descriptor table full but for one, cannot be: nothing runs, since a link
// below it (sub\\L leads out of the workspace) could not be read. So also
// while another thread frees descriptors during the call: the command never
// runs outside.
TEST_F(Bash_runner_test, AWorkingDirectoryThatCannotBeResolvedRunsNothing) {
  const std::filesystem::path outside = tmp.root().string() + "_outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "SECRET\n";
  std::filesystem::create_directories(tmp.root() / "sub");
  std::filesystem::create_symlink("../../" + outside.filename().string(), tmp.root() / "sub" / "L");
  auto in = sh("pwd; cat secret.txt");
  in.push_back("cwd", "sub\\L");
  const auto out = free_then_full(in, 1, [&]() -> std::string {
    std::mt19937 random(7);
    std::size_t ran = 0;
    // The first round leaves the table free, for the sanitizers' sake.
    for (int attempt = -1; attempt < 200; ++attempt) {
      auto held = attempt < 0 ? std::vector<int>() : test::fill_descriptors(1);
      if (!held) return "cannot fill the descriptor table again";
      std::jthread freeing([&, wait = std::chrono::microseconds(random() % 400)] {
        std::this_thread::sleep_for(wait);
        for (int fd : *held) ::close(fd);
      });
      const H r = call(in);
      freeing.join();
      ran += std::holds_alternative<H::Success>(r);
    }
    return std::to_string(ran) + " ran\n";
  });
  std::filesystem::remove_all(outside);
  ASSERT_TRUE(out.has_value()) << "no descriptor table to fill here";
  EXPECT_EQ(*out,
            "Invalid_input: absolute path not under any workspace root | invalid cwd: sub\\L\n"
            "Invalid_input: path cannot be resolved: Too many open files | invalid cwd: sub\\L\n0 ran\n");
}

// Working directories as a model names them: each runs where it was
// admitted or is refused as the file tools refuse what they cannot open.
TEST_F(Bash_runner_test, WorkingDirectoriesRunWhereTheyWereAdmitted) {
  const std::filesystem::path outside = tmp.root().string() + "_outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(tmp.root() / "sub");
  std::filesystem::create_directories(tmp.root() / "locked");
  std::filesystem::permissions(tmp.root() / "locked", std::filesystem::perms::none);
  std::ofstream(tmp.root() / "a.txt") << "a\n";
  std::filesystem::create_symlink("../" + outside.filename().string(), tmp.root() / "out");
  const std::string root = Workspace::root(tmp.ws());
  // Swapped for the link out once admitted; put back after the call.
  const auto swap = [&] { exchange(tmp.root() / "sub", tmp.root() / "out"); };
  const std::string loop = ": a symbolic link stands in it (it changed since it was checked)";
  struct Case {
    const char* cwd;
    std::string outcome;
    std::function<void()> before_open = {};
    bool unprivileged = false;
  } cases[] = {
      {".", "ran: " + root + "\n"},
      {"sub", "ran: " + root + "/sub\n"},
      {".\\sub\\", "ran: " + root + "/sub\n"},
      {"missing", "Internal: working directory is missing or not a directory: " + root +
                      "/missing | bash execution failed"},
      {"a.txt", "Internal: working directory is missing or not a directory: " + root +
                    "/a.txt | bash execution failed"},
      {"sub", "Internal: " + root + "/sub" + loop + " | bash execution failed", swap},
      {"locked", "Internal: cannot start sh in " + root + "/locked: Permission denied | bash execution failed", {},
       true},
  };
  // Both ways Checked_open has of opening a path.
  for (const bool walk : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + (walk ? " (walk)" : ""));
    Checked_open::force_walk_for_tests(walk);
    Events ev;
    auto files = std::make_shared<Changing_files>();
    files->before_open = c.before_open;
    auto cfg = config();
    cfg.publish = ev.publish();
    cfg.files = files;
    auto in = sh("pwd");
    in.push_back("cwd", c.cwd);
    const std::string got = c.unprivileged ? test::as_unprivileged([&] { return outcome_of(call(in, cfg)); })
                                           : outcome_of(call(in, cfg));
    if (c.before_open) swap();
    EXPECT_EQ(got, c.outcome);
    if (!c.unprivileged) {
      const auto all = ev.all();
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(std::get<Ev::Bash_completed>(all[1]).exit_code, got.starts_with("ran") ? 0 : 127);
    }
  }
  Checked_open::force_walk_for_tests(false);
  std::filesystem::remove_all(outside);
}

// Another process in the workspace exchanges the working directory with a
// link out, over and over, while commands run in it: each runs in the
// directory admitted or is refused, never outside.
TEST_F(Bash_runner_test, RegressionADirectorySwappedForALinkNeverRunsTheCommandOutside) {
  const std::filesystem::path outside = tmp.root().string() + "_outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "OUTSIDE\n";
  std::filesystem::create_directories(tmp.root() / "sub");
  std::ofstream(tmp.root() / "sub" / "secret.txt") << "inside\n";
  std::filesystem::create_symlink("../" + outside.filename().string(), tmp.root() / "out");
  auto in = sh("cat secret.txt");
  in.push_back("cwd", "sub");
  const auto handler = Bash_runner::make_handler(config());
  std::atomic<bool> done{false};
  std::atomic<std::size_t> swaps{0};
  const std::string refused_open = "Internal: " + Workspace::root(tmp.ws()) +
                                   "/sub: a symbolic link stands in it (it changed since it was checked) | bash "
                                   "execution failed";
  std::map<std::string, int> outcomes;
  {
    std::jthread swapper([&] {
      for (; !done.load(std::memory_order_relaxed); ++swaps) exchange(tmp.root() / "sub", tmp.root() / "out");
    });
    // 500 runs, and more (for a minute at most) until one has run inside
    // and the swapper has swapped: a busy machine may keep the swapper off
    // the processor, or the link in place, through 500 of them.
    const auto until = std::chrono::steady_clock::now() + 60s;
    const auto enough = [&](int runs) {
      return runs >= 500 && ((outcomes["ran: inside\n"] > 0 && swaps > 0) || std::chrono::steady_clock::now() > until);
    };
    Scope::run([&](Scope& scope) {
      for (int run = 0; !enough(run); ++run) {
        std::string text = outcome_of(handler(in, Cancellation::create_token(scope)));
        // The admission saw the link: refused before anything was opened.
        if (text.starts_with("Invalid_input: ")) text = "refused at admission";
        ++outcomes[text];
      }
    });
    done = true;
  }
  std::filesystem::remove_all(outside);
  EXPECT_EQ(outcomes.count("ran: OUTSIDE\n"), 0u) << outcomes["ran: OUTSIDE\n"] << " ran outside";
  EXPECT_GT(outcomes["ran: inside\n"], 0);
  EXPECT_GT(swaps.load(), 0u);
  for (const auto& [text, n] : outcomes)
    EXPECT_TRUE(text == "ran: inside\n" || text == "refused at admission" || text == refused_open)
        << text << " x" << n;
}

// With no descriptor free the admitted directory cannot be opened: the
// command does not run (by name, say) but is refused.
TEST_F(Bash_runner_test, NoDescriptorFreeRefusesTheRun) {
  std::filesystem::create_directories(tmp.root() / "sub");
  auto in = sh("pwd");
  in.push_back("cwd", "sub");
  const auto out = free_then_full(in, 0);
  ASSERT_TRUE(out.has_value()) << "no descriptor table to fill here";
  const std::string sub = Workspace::root(tmp.ws()) + "/sub";
  EXPECT_EQ(*out, "ran: " + sub + "\n\nInternal: " + sub + ": Too many open files | bash execution failed\n");
}

TEST_F(Bash_runner_test, ExitCodesOfSignalsAndMissingPrograms) {
  EXPECT_EQ(success(call(sh("kill -9 $$"))).find("exit_code")->as_int(), 128);
  EXPECT_EQ(pair().second.exit_code, 128);

  Events missing_events;
  auto c = config();
  c.publish = missing_events.publish();
  auto r = call(Json::parse(R"({"argv":["no-such-program-here"]})").value(), c);
  auto* e = std::get_if<H::Error>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "bash execution failed");
  EXPECT_EQ(e->category,
            error_category{error_category::Internal{"cannot start no-such-program-here: No such file or directory"}});
  auto all = missing_events.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::get<Ev::Bash_completed>(all[1]).exit_code, 127);
}

// A host that ignores SIGCHLD has its children reaped by the system: the
// status of a failing command is gone, and must not pass for a success.
TEST_F(Bash_runner_test, ALostExitStatusIsAnErrorNotASuccess) {
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ign, &old);
  auto r = call(sh("echo partial; exit 3"));
  sigaction(SIGCHLD, &old, nullptr);
  auto* e = std::get_if<H::Error>(&r);
  ASSERT_NE(e, nullptr) << Types::handler_result_to_json(r).dump();
  EXPECT_EQ(e->message, "bash execution failed");
  EXPECT_EQ(e->category, error_category{error_category::Internal{
                             "exit status lost: the host reaps child processes itself (is SIGCHLD ignored?)"}});
  auto [inv, done] = pair();
  EXPECT_EQ(done.exit_code, Bash_runner::exit_status_lost);
}

TEST_F(Bash_runner_test, TimeoutKillsTheWholeGroup) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = call(sh("echo $$ > pgid; sleep 30 & sleep 30", 0.5));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  auto* e = std::get_if<H::Error>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->category, error_category{error_category::Timeout{}});
  EXPECT_EQ(e->message, "bash timed out after 0.5s");
  auto [inv, done] = pair();
  EXPECT_EQ(done.exit_code, 124);
  EXPECT_GE(done.duration, 0.5);
  pid_t pgid = 0;
  std::ifstream(tmp.root() / "pgid") >> pgid;
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(testing::group_ends(pgid));
}

TEST_F(Bash_runner_test, ProgramsLeftRunningAfterTheCommandEndsAreKilled) {
  success(call(sh("echo $$ > pgid; sleep 30 >/dev/null 2>&1 &")));
  pid_t pgid = 0;
  std::ifstream(tmp.root() / "pgid") >> pgid;
  EXPECT_TRUE(testing::group_ends(pgid));
}

TEST_F(Bash_runner_test, CancellationKillsTheChildAndStillReportsTheEnd) {
  auto handler = Bash_runner::make_handler(config());
  pid_t pgid = 0;
  auto t0 = std::chrono::steady_clock::now();
  Scope::run([&](Scope& scope) {
    auto token = Cancellation::create_token(scope);
    // Stopped once the child has started, however late that is.
    const bool ended_alone = race(
        [&] {
          (void)handler(sh("echo $$ > pgid; exec sleep 30"), token);
          return true;
        },
        [&] {
          while (pgid == 0) {
            sleep_for(current_stop_token(), 10ms);
            std::ifstream(tmp.root() / "pgid") >> pgid;
          }
          return false;
        });
    EXPECT_FALSE(ended_alone);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  auto [inv, done] = pair();
  EXPECT_EQ(done.exit_code, 128);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(testing::group_ends(pgid));
}

TEST_F(Bash_runner_test, BrokenPipeInAPipelineIsQuietUnderAHostIgnoringSigpipe) {
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  const auto& out = success(call(sh("yes | head -1")));
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(out.find("stdout")->as_string(), "y\n");
  EXPECT_EQ(out.find("stderr")->as_string(), "");
  EXPECT_EQ(out.find("exit_code")->as_int(), 0);
}

TEST_F(Bash_runner_test, OutputIsBoundedWhileItIsRead) {
  // 1 MiB on both streams at once: no deadlock, both cut.
  const auto& big = success(call(sh("head -c 1048576 /dev/zero | tr '\\0' a & head -c 1048576 /dev/zero | tr '\\0' b >&2; wait")));
  EXPECT_EQ(big.find("stdout")->as_string(),
            std::string(51200, 'a') + "\n[truncated: 997376 bytes / 0 lines omitted]");
  EXPECT_EQ(big.find("stderr")->as_string(),
            std::string(51200, 'b') + "\n[truncated: 997376 bytes / 0 lines omitted]");
  EXPECT_TRUE(big.find("truncated")->as_bool());
  auto [inv, done] = pair();
  EXPECT_TRUE(done.stdout_truncated && done.stderr_truncated);

  // `yes` for the whole timeout writes far more than memory could hold.
  const long before = peak_rss_kib();
  auto r = call(Json::parse(R"({"argv":["yes"],"timeout":1})").value());
  EXPECT_EQ(std::get<H::Error>(r).message, "bash timed out after 1.0s");
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

TEST_F(Bash_runner_test, LongLinesAndManyLinesAreCut) {
  const auto& wide = success(call(sh("head -c 60000 /dev/zero | tr '\\0' x")));
  EXPECT_EQ(wide.find("stdout")->as_string(), std::string(51200, 'x') + "\n[truncated: 8800 bytes / 0 lines omitted]");
  const auto& tall = success(call(sh("seq 1 3000")));
  const auto& text = tall.find("stdout")->as_string();
  EXPECT_EQ(text.substr(0, 8), "1\n2\n3\n4\n");
  EXPECT_NE(text.find("\n2000\n[truncated: "), std::string::npos);
  EXPECT_NE(text.find(" / 1000 lines omitted]"), std::string::npos);
}

TEST_F(Bash_runner_test, TheChildGetsTheHostEnvironmentWithoutSecrets) {
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  ::setenv("MY_DB_PASSWORD", "hunter2", 1);
  ::setenv("VEY_PLAIN_SETTING", "visible", 1);
  const auto& out = success(call(Json::parse(R"({"argv":["env"]})").value()));
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("MY_DB_PASSWORD");
  ::unsetenv("VEY_PLAIN_SETTING");
  const auto& text = out.find("stdout")->as_string();
  EXPECT_EQ(text.find("sk-test"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("VEY_PLAIN_SETTING=visible\n"), std::string::npos);
  EXPECT_NE(text.find("PATH="), std::string::npos);
}

// Fakes at the three seams: no process, time chosen by the test.
struct Fake_clock final : Bash_runner::clock {
  double t = 1000.0;
  double now() override { return t; }
  double monotonic() override { return t += 0.25; }
};
struct Fake_files final : Bash_runner::file_system {
  std::expected<Descriptors::owned, int> open_directory(const std::string&) override {
    if (!dir) return std::unexpected(ENOTDIR);
    return Descriptors::owned(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  bool dir = true;
};
struct Fake_processes final : Bash_runner::process_manager {
  std::expected<outcome, std::string> result;
  request seen;
  std::expected<outcome, std::string> run(const request& r, const sink& output, std::stop_token) override {
    seen = r;
    output(Process::stream::Out, "\x1b[1mhi");
    output(Process::stream::Out, "\x1b[0m\n");
    return result;
  }
};

TEST_F(Bash_runner_test, OutcomesThroughFakeServices) {
  auto clock = std::make_shared<Fake_clock>();
  auto files = std::make_shared<Fake_files>();
  auto processes = std::make_shared<Fake_processes>();
  using O = Bash_runner::process_manager::outcome;
  struct Case {
    std::expected<O, std::string> outcome;
    bool directory;
    std::optional<std::string> unavailable;
    std::int64_t exit_code;
    std::optional<std::string> error_message;
  } cases[] = {
      {O{O::end::Exited, 0}, true, std::nullopt, 0, std::nullopt},
      {O{O::end::Exited, 7}, true, std::nullopt, 7, std::nullopt},
      {O{O::end::Timed_out, 124}, true, std::nullopt, 124, "bash timed out after 30.0s"},
      {O{O::end::Lost, -1}, true, std::nullopt, -1, "bash execution failed"},
      {std::unexpected("boom"), true, std::nullopt, 127, "bash execution failed"},
      {O{O::end::Exited, 0}, false, std::nullopt, 127, "bash execution failed"},
      {O{O::end::Exited, 0}, true, "no processes", 127, "bash tool unavailable: no processes"},
  };
  for (const auto& c : cases) {
    Events ev;
    processes->result = c.outcome;
    files->dir = c.directory;
    auto cfg = config();
    cfg.publish = ev.publish();
    cfg.processes = processes;
    cfg.time = clock;
    cfg.files = files;
    cfg.spawn_unavailable = [u = c.unavailable] { return u; };
    cfg.environment = [] { return Bash_safe_command::env_list{{"Z", "1"}, {"GITHUB_TOKEN", "t"}, {"A", "2"}}; };
    clock->t = 1000.0;
    auto r = call(Json::parse(R"({"argv":["x"]})").value(), cfg);
    auto all = ev.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(std::get<Ev::Bash_invoked>(all[0]).started_at, 1000.0);
    const auto& done = std::get<Ev::Bash_completed>(all[1]);
    EXPECT_EQ(done.exit_code, c.exit_code);
    if (c.error_message) {
      ASSERT_TRUE(std::holds_alternative<H::Error>(r));
      EXPECT_EQ(std::get<H::Error>(r).message, *c.error_message);
    } else {
      EXPECT_EQ(success(r).dump(), Json::object({{"stdout", "hi\n"},
                                                 {"stderr", ""},
                                                 {"exit_code", c.exit_code},
                                                 {"duration", 0.25},
                                                 {"truncated", false}})
                                       .dump());
      EXPECT_EQ(done.duration, 0.25);
      EXPECT_EQ(processes->seen.env, (Bash_safe_command::env_list{{"A", "2"}, {"Z", "1"}}));
      EXPECT_EQ(processes->seen.cwd, Workspace::root(tmp.ws()));
    }
  }
}

TEST_F(Bash_runner_test, HugeTimeoutsSaturate) {
  auto processes = std::make_shared<Fake_processes>();
  processes->result = Bash_runner::process_manager::outcome{};
  auto cfg = config();
  cfg.processes = processes;
  success(call(Json::parse(R"({"argv":["x"],"timeout":1e308})").value(), cfg));
  EXPECT_EQ(processes->seen.timeout, 1e308);
  // The real manager turns it into a deadline without overflow.
  const auto& out = success(call(Json::parse(R"({"argv":["true"],"timeout":1e308})").value()));
  EXPECT_EQ(out.find("exit_code")->as_int(), 0);
}

}  // namespace
}  // namespace vey
