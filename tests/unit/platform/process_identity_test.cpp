/*
 * Checks how a process identity (pid, boot id, pid namespace, start time) is read and how check()
 * judges whether that process still runs. Real children are forked to get one pid that is free
 * again and one still held by a zombie. Further cases change a single field of the test's own
 * identity, so the verdict can be traced to that field.
 */
#include "platform/process_identity.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace vey {
namespace {

using Process_identity::identity;
using Process_identity::liveness;

// A child that has exited: reaped (its pid free) or not yet (a zombie).
pid_t exited_child(bool reap) {
  const pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or flushing buffers copied from the test
  // program.
  if (pid == 0) ::_exit(0);
  // Without reaping, the wait ends once of_pid gives an empty start time or after 2000 naps of 1
  // ms; the caller must collect the child later.
  if (reap) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  } else {
    // Until the kernel has made it a zombie.
    for (int i = 0; i < 2000 && Process_identity::of_pid(pid).start_time.size(); ++i) ::usleep(1000);
  }
  return pid;
}

TEST(Process_identity, SelfIsReadFromProc) {
  const identity& me = Process_identity::self();
  EXPECT_EQ(me.pid, ::getpid());
  EXPECT_EQ(me.boot_id.size(), 36u) << me.boot_id;
  EXPECT_EQ(me.pid_namespace.rfind("pid:[", 0), 0u) << me.pid_namespace;
  EXPECT_FALSE(me.start_time.empty());
  EXPECT_EQ(Process_identity::of_pid(me.pid), me);
}

TEST(Process_identity, LivenessOfProcesses) {
  const identity me = Process_identity::self();
  const pid_t zombie = exited_child(false);
  const identity zombie_as_it_ran{me.boot_id, me.pid_namespace, zombie, "1"};
  // The zombie still holds its pid, so this second child gets a different one.
  const pid_t reaped = exited_child(true);
  struct Case {
    std::string name;
    identity process;
    liveness expected;
  };
  // Works on a copy, so `me` stays intact between rows.
  auto with = [&](std::function<void(identity&)> change) {
    identity changed = me;
    change(changed);
    return changed;
  };
  const std::vector<Case> cases = {
      {"this process", me, liveness::Alive},
      {"the parent", Process_identity::of_pid(::getppid()), liveness::Alive},
      {"a pid no process has", with([&](identity& p) { p.pid = reaped; }), liveness::Gone},
      {"an exited child not reaped yet", zombie_as_it_ran, liveness::Gone},
      {"this pid started at another time", with([](identity& p) { p.start_time += "0"; }), liveness::Gone},
      {"another boot", with([](identity& p) { p.boot_id = "00000000-0000-0000-0000-000000000000"; }),
       liveness::Unknown},
      {"another pid namespace", with([](identity& p) { p.pid_namespace = "pid:[1]"; }), liveness::Unknown},
      {"no start time", with([](identity& p) { p.start_time.clear(); }), liveness::Unknown},
      {"no boot id", with([](identity& p) { p.boot_id.clear(); }), liveness::Unknown},
      {"no pid", with([](identity& p) { p.pid = 0; }), liveness::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(Process_identity::check(c.process), c.expected) << c.name;
  int status = 0;
  ::waitpid(zombie, &status, 0);
}

}  // namespace
}  // namespace vey
