#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "unit/process/group_probe.hpp"

namespace vey::Process {
namespace {

using namespace std::chrono_literals;

std::vector<std::pair<std::string, std::string>> host_path() {
  const char* p = std::getenv("PATH");
  return {{"PATH", p ? p : "/usr/bin:/bin"}};
}

spawn_options sh(std::string script) {
  spawn_options o;
  o.argv = {"sh", "-c", std::move(script)};
  o.env = host_path();
  return o;
}

struct Output {
  std::string out, err;
};

// Runs to completion (10 s at most) and reaps.
std::pair<Output, exit_status> run(const spawn_options& o) {
  auto c = Child::spawn(o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
  Output got;
  auto end = c->drain(
      [&](stream s, std::string_view d) { (s == stream::Out ? got.out : got.err).append(d); },
      deadline_after(10), {});
  EXPECT_EQ(end, wait_end::Done);
  auto st = c->wait(deadline_after(10), {});
  EXPECT_TRUE(st.has_value());
  return {got, st.value_or(exit_status{})};
}

TEST(Process, ExitStatusesAndStreams) {
  struct Case {
    const char* script;
    std::string out, err;
    exit_status status;
  } cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", {exit_status::kind::Exited, 0}},
      {"exit 3", "", "", {exit_status::kind::Exited, 3}},
      {"kill -TERM $$", "", "", {exit_status::kind::Signaled, SIGTERM}},
  };
  for (const auto& c : cases) {
    auto [got, status] = run(sh(c.script));
    EXPECT_EQ(got.out, c.out) << c.script;
    EXPECT_EQ(got.err, c.err) << c.script;
    EXPECT_EQ(status, c.status) << c.script;
  }
}

TEST(Process, StartFailuresAreValuesWithTheSystemMessage) {
  spawn_options missing;
  missing.argv = {"no-such-program-here"};
  missing.env = host_path();
  auto c = Child::spawn(missing);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, ENOENT);
  EXPECT_EQ(c.error().message, "cannot start no-such-program-here: No such file or directory");

  auto bad_dir = sh("true");
  bad_dir.cwd = "/no/such/dir";
  auto d = Child::spawn(bad_dir);
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message.find("/no/such/dir"), std::string::npos) << d.error().message;

  spawn_options empty;
  EXPECT_EQ(Child::spawn(empty).error().code, EINVAL);
}

TEST(Process, WorkingDirectoryEnvironmentAndDescriptors) {
  // A descriptor of the host that is not close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto o = sh("pwd; env | sort; test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo open || echo closed");
  o.cwd = "/tmp";
  o.env.emplace_back("ONLY_THIS", "1");
  auto [got, status] = run(o);
  ::close(leaked);
  EXPECT_EQ(status, (exit_status{exit_status::kind::Exited, 0}));
  // sh adds PWD (and may add SHLVL / _); nothing of the host's environment.
  EXPECT_EQ(got.out.substr(0, 5), "/tmp\n");
  EXPECT_NE(got.out.find("ONLY_THIS=1\n"), std::string::npos);
  EXPECT_EQ(got.out.find("HOME="), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("closed\n"), std::string::npos);
}

// A child started in a directory held open enters that very directory,
// whatever its name stands for by then (here a link to another one), and
// keeps nothing of it, wherever the descriptor sits in the table: among the
// standard streams it replaces too.
TEST(Process, ChildStartsInTheDirectoryHeldOpen) {
  char made[] = "/tmp/vey_process_cwd_XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string dir = made;
  ASSERT_EQ(::mkdir((dir + "/held").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/other").c_str(), 0755), 0);
  std::ofstream(dir + "/held/mark") << "held\n";
  std::ofstream(dir + "/other/mark") << "other\n";
  const int fd = ::open((dir + "/held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  ASSERT_EQ(::rename((dir + "/held").c_str(), (dir + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink("other", (dir + "/held").c_str()), 0);
  // No pipeline: its ends may still be open in the shell while ls reads
  // the table. Nor ls last: a shell may run its last command in its own
  // process.
  auto o = sh("ls /proc/$$/fd; cat mark");
  o.cwd = dir + "/held";
  o.cwd_fd = fd;
  auto [got, status] = run(o);
  EXPECT_EQ(status, (exit_status{exit_status::kind::Exited, 0}));
  // The shell holds 0, 1 and 2 only.
  EXPECT_EQ(got.out, "0\n1\n2\nheld\n");

  // Held as descriptor 0, the host's standard input closed.
  const auto low = [&]() -> std::string {
    const int saved = ::dup(0);
    ::close(0);
    const int zero = ::open((dir + "/moved").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto low_o = sh("cat mark; cat");
    low_o.cwd_fd = zero;
    auto [low_got, low_status] = run(low_o);
    ::close(zero);
    ::dup2(saved, 0);
    ::close(saved);
    return std::to_string(zero) + " " + low_got.out;
  };
  EXPECT_EQ(low(), "0 held\n");
  ::close(fd);
  std::filesystem::remove_all(dir);
}

TEST(Process, ChildLeadsItsOwnGroupWithDefaultSigpipeAndEmptyMask) {
  // The host ignores SIGPIPE (as a Python host does) and blocks SIGUSR1 here.
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  auto c = Child::spawn(sh("yes | head -1; grep -E '^(SigBlk|SigIgn)' /proc/self/status"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(getpgid(c->pid()), c->pid());
  Output got;
  c->drain([&](stream s, std::string_view d) { (s == stream::Out ? got.out : got.err).append(d); },
           deadline_after(10), {});
  c->wait(deadline_after(10), {});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(got.err, "");  // no "Broken pipe" from yes
  EXPECT_EQ(got.out.substr(0, 2), "y\n");
  EXPECT_NE(got.out.find("SigBlk:\t0000000000000000"), std::string::npos) << got.out;
  // grep itself has SIGPIPE (bit 13) at its default action.
  EXPECT_EQ(got.out.find("SigIgn:\t0000000000001000"), std::string::npos) << got.out;
}

TEST(Process, DeadlineThenKillLeavesNothingOfTheGroup) {
  auto c = Child::spawn(sh("sleep 30 & sleep 30"));
  ASSERT_TRUE(c.has_value());
  const pid_t pgid = c->pid();
  auto t0 = std::chrono::steady_clock::now();
  auto end = c->drain([](stream, std::string_view) {}, deadline_after(0.3), {});
  ASSERT_EQ(end, wait_end::Deadline);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_FALSE(c->exited());
  EXPECT_TRUE(c->signal_group(0));
  EXPECT_TRUE(c->kill_group());
  auto st = c->wait(deadline_after(10), {});
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, (exit_status{exit_status::kind::Signaled, SIGKILL}));
  EXPECT_TRUE(c->exited());
  // Reaped, and the rest of the group gone (orphans are reaped by init):
  // no signal reaches anything any more.
  for (int i = 0; i < 100 && !c->gone(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(c->gone());
  EXPECT_FALSE(c->signal_group(0));
  EXPECT_FALSE(vey::testing::group_alive(pgid));
}

TEST(Process, StopTokenWakesEveryWait) {
  auto c = Child::spawn(sh("sleep 30"));
  ASSERT_TRUE(c.has_value());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c->drain([](stream, std::string_view) {}, std::nullopt, stop.get_token()), wait_end::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  char buf[16];
  EXPECT_EQ(c->read(stream::Out, buf, std::nullopt, stop.get_token())->end, wait_end::Stopped);
  EXPECT_EQ(c->wait(std::nullopt, stop.get_token()).error(), wait_end::Stopped);
  EXPECT_EQ(c->wait_exited(deadline_after(0.05), {}), wait_end::Deadline);
  // The destructor kills and reaps what is left.
  const pid_t pid = c->pid();
  { Child gone = std::move(*c); }
  EXPECT_NE(::kill(pid, 0), 0);
}

// The long-lived use stops a child from another thread while its owner
// waits for it.
TEST(Process, AnotherThreadMayStopTheGroupDuringAWait) {
  auto c = Child::spawn(sh("sleep 30"));
  ASSERT_TRUE(c.has_value());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(c->signal_group(0));
    EXPECT_TRUE(c->signal_group(SIGTERM));
  });
  auto st = c->wait(deadline_after(10), {});
  stopper.join();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, (exit_status{exit_status::kind::Signaled, SIGTERM}));
  for (int i = 0; i < 100 && !c->gone(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(c->kill_group());
}

// A child that joins its parent's process group, leaving the one it leads.
Child start_leaving_child() {
  spawn_options o;
  o.argv = {VEY_PYTHON3, "-c",
            "import os, time\n"
            "os.setpgid(0, os.getpgid(os.getppid()))\n"
            "print('moved', flush=True)\n"
            "time.sleep(30)\n"};
  o.env = host_path();
  auto c = Child::spawn(o);
  EXPECT_TRUE(c.has_value());
  char buf[16];
  auto r = c->read(stream::Out, buf, deadline_after(10), {});
  EXPECT_TRUE(r && r->bytes > 0);
  EXPECT_NE(getpgid(c->pid()), c->pid());
  return std::move(c.value());
}

TEST(Process, SignalsAndTheDestructorReachAChildThatLeftItsGroup) {
  Child signalled = start_leaving_child();
  EXPECT_TRUE(signalled.signal_group(SIGTERM));
  auto st = signalled.wait(deadline_after(10), {});
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, (exit_status{exit_status::kind::Signaled, SIGTERM}));

  // The destructor kills it too, rather than wait for it without end.
  auto released = std::make_unique<Child>(start_leaving_child());
  const pid_t pid = released->pid();
  std::promise<void> done;
  auto returned = done.get_future();
  std::thread t([&] {
    released.reset();
    done.set_value();
  });
  const bool in_time = returned.wait_for(20s) == std::future_status::ready;
  if (!in_time) ::kill(pid, SIGKILL);
  t.join();
  EXPECT_TRUE(in_time);
  EXPECT_NE(::kill(pid, 0), 0);
}

// Reaping the child does not end what it left in its group: the group can
// still be signalled, and gone() tells when nothing is left.
TEST(Process, WhatTheChildLeftInItsGroupIsSeenAfterItIsReaped) {
  auto c = Child::spawn(sh("sleep 30 >/dev/null 2>&1 & exit 0"));
  ASSERT_TRUE(c.has_value());
  const pid_t pgid = c->pid();
  ASSERT_EQ(c->wait_exited(deadline_after(10), {}), wait_end::Done);
  EXPECT_FALSE(c->gone());
  ASSERT_TRUE(c->status().has_value());
  EXPECT_TRUE(c->signal_group(SIGTERM));
  for (int i = 0; i < 500 && !c->gone(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(c->gone());
  EXPECT_FALSE(vey::testing::group_alive(pgid));
  EXPECT_FALSE(c->signal_group(0));
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto [got, status] = run(sh("head -c 1048576 /dev/zero & head -c 1048576 /dev/zero >&2; wait"));
  EXPECT_EQ(got.out.size(), 1048576u);
  EXPECT_EQ(got.err.size(), 1048576u);
  EXPECT_EQ(status.how, exit_status::kind::Exited);
}

// The long-lived use: a child talked to line by line over stdin and stdout,
// its stderr passed through.
TEST(Process, IncrementalExchangeOverPipes) {
  spawn_options o;
  o.argv = {"cat"};
  o.env = host_path();
  o.stdin_mode = input::Pipe;
  o.stderr_mode = error_output::Inherit;
  auto c = Child::spawn(o);
  ASSERT_TRUE(c.has_value());
  char buf[64];
  EXPECT_EQ(c->read(stream::Err, buf, deadline_after(1), {}).error().code, EBADF);

  auto w = c->write_input("hello\n", deadline_after(5), {});
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->written, 6u);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto r = c->read(stream::Out, buf, deadline_after(5), {});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->end, wait_end::Done);
    ASSERT_GT(r->bytes, 0u);
    line.append(buf, r->bytes);
  }
  EXPECT_EQ(line, "hello\n");
  EXPECT_EQ(c->read(stream::Out, buf, deadline_after(0.05), {})->end, wait_end::Deadline);

  c->close_input();
  auto eof = c->read(stream::Out, buf, deadline_after(5), {});
  ASSERT_TRUE(eof.has_value());
  EXPECT_EQ(eof->bytes, 0u);
  EXPECT_EQ(eof->end, wait_end::Done);
  EXPECT_EQ(*c->wait(deadline_after(5), {}), (exit_status{exit_status::kind::Exited, 0}));
}

// The test process keeps SIGPIPE at its default action: a SIGPIPE reaching
// it would end it.
TEST(Process, WritingToAChildThatClosedItsInputAnswersEpipe) {
  auto o = sh("exec 0<&-; sleep 0.1");
  o.stdin_mode = input::Pipe;
  auto c = Child::spawn(o);
  ASSERT_TRUE(c.has_value());
  std::string big(1 << 20, 'x');
  std::expected<write_result, error> w;
  for (int i = 0; i < 50; ++i) {
    w = c->write_input(big, deadline_after(5), {});
    if (!w) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().code, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_TRUE(c->wait(deadline_after(5), {}).has_value());
}

TEST(Process, DeadlineAfterSaturates) {
  auto now = std::chrono::steady_clock::now();
  for (double s : {-1.0, std::nan("")}) {
    auto d = *deadline_after(s);
    EXPECT_LE(d, std::chrono::steady_clock::now()) << s;
  }
  EXPECT_GT(*deadline_after(1e300), now + std::chrono::hours(24 * 365 * 50));
  EXPECT_GT(*deadline_after(INFINITY), now + std::chrono::hours(24 * 365 * 50));
}

}  // namespace
}  // namespace vey::Process
