/*
 * Checks scopes, promises, cancellation, locks, queues, races and timeouts by running real threads
 * against each other with short sleeps. A typical test starts work in Scope::run, carries what it
 * threw out through thrown_by, and compares the message with text_of or the kind with
 * is_cancelled. Flags and plain variables written by forks are mostly read after run has returned,
 * because the scope joins its threads first and that join orders the accesses. Where a wait should
 * be cut short, it is given far longer than the bound it is timed against, so a lost wake-up fails
 * the test instead of passing late. Thread counts and memory sizes are those of the whole process,
 * so they are compared with a value taken beforehand.
 */
#include "platform/fiber.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "unit/platform/turn_probe.hpp"

namespace vey {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A wait that only cancellation ends, and the bound for "promptly" (generous:
// machines are noisy).
constexpr auto kForever = 60s;
// Has to stay well under kForever: a sleep that misses its cancellation lasts 60 s and so breaks
// the 5 s bound. It is also the default ceiling of eventually.
constexpr auto kPrompt = 5s;

// Null means that f returned normally. Cancelled is caught like anything else, so a scope body
// that calls this goes on with its next statement even when its scope has been stopped.
std::exception_ptr thrown_by(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Rethrowing is the way to look inside an exception_ptr, and rethrowing a null one is undefined,
// so null is answered first. The bracketed texts match no message the tests expect, and a failed
// comparison shows which case it met.
std::string text_of(const std::exception_ptr& e) {
  if (!e) return "(nothing thrown)";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "(not a std::exception)";
  }
}

// Measured on the monotonic clock, so a change of the system time during a test cannot stretch or
// shrink the result.
Steady::duration since(Steady::time_point t0) { return Steady::now() - t0; }

// The kernel lists one entry here for each thread of the process, the calling one included.
// Threads of a pool or of a sanitizer count too, which is why callers compare with an earlier
// count.
std::size_t live_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The process's virtual memory size in KiB.
long vm_size_kb() {
  std::ifstream status("/proc/self/status");
  // The line looks like "VmSize:   123456 kB". rfind from position 0 tests for the prefix,
  // substr(7) drops its seven characters, and stol skips the blanks and stops at the unit.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

// Polls until pred holds; false after `ceiling`.
bool eventually(const std::function<bool()>& pred, std::chrono::nanoseconds ceiling = kPrompt) {
  for (auto t0 = Steady::now(); since(t0) < ceiling; std::this_thread::sleep_for(1ms))
    if (pred()) return true;
  // One last look after the ceiling, so a condition that came true during the final sleep still
  // counts and a ceiling of zero still tests once.
  return pred();
}

// Sleeps until cancelled; sets *flag when the cancellation arrives.
void sleep_until_cancelled(std::atomic<bool>* flag) {
  try {
    sleep_for(current_stop_token(), kForever);
  } catch (const Cancelled&) {
    // A caller with no use for the flag passes null, as the fork_in_line cancellation test does.
    if (flag) *flag = true;
    // Passing Cancelled on ends the caller as cancelled. Returning instead would run the code
    // after the call, such as the return of a value in a race branch that is meant to lose.
    throw;
  }
}

// Runs body on its own thread inside a scope whose parent token is `stop`'s,
// so that `stop` cancels whatever body waits on; returns what it threw.
std::exception_ptr run_cancellable(std::stop_source stop, std::function<void()> body) {
  // t is joined before e is read, so the plain pointer needs no lock. The call blocks until body's
  // scope has closed, so whoever requests the stop must already be set up on another thread.
  std::exception_ptr e;
  std::thread t([&] { e = thrown_by([&] { Scope::run(stop.get_token(), [&](Scope&) { body(); }); }); });
  t.join();
  return e;
}

// Two kinds count as control, and of those just Cancelled counts as cancelled. A Poisoned_mutex is
// judged by its own type and not by the Cancelled it carries as its cause. Both predicates accept
// null.
TEST(Fiber, ControlExceptions) {
  struct Case {
    const char* name;
    std::exception_ptr e;
    bool control;
    bool cancelled;
  } cases[] = {
      {"Cancelled", std::make_exception_ptr(Cancelled()), true, true},
      {"Stream_cancelled", std::make_exception_ptr(Stream_cancelled()), true, false},
      {"runtime_error", std::make_exception_ptr(std::runtime_error("x")), false, false},
      {"Poisoned_mutex caused by Cancelled",
       std::make_exception_ptr(Poisoned_mutex(std::make_exception_ptr(Cancelled()))), false, false},
      {"int", std::make_exception_ptr(7), false, false},
      {"nothing", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_control_exception(c.e), c.control);
    EXPECT_EQ(is_cancelled(c.e), c.cancelled);
    // The null row ends here, since std::rethrow_exception needs an exception to throw.
    if (!c.e) continue;
    // rethrow_if_control looks at the exception being handled, so it is called inside the catch
    // block. If it returns, the exception ends there and seen stays null.
    auto seen = thrown_by([&] {
      try {
        std::rethrow_exception(c.e);
      } catch (...) {
        rethrow_if_control();
      }
    });
    EXPECT_EQ(seen != nullptr, c.control);
  }
  EXPECT_STREQ(Cancelled().what(), "cancelled");
}

TEST(Fiber, CurrentTokenFollowsTheInnermostScope) {
  // Outside a scope the token has no stop state, so check_cancelled has nothing to report.
  EXPECT_FALSE(current_stop_token().stop_possible());
  EXPECT_EQ(Scope::current(), nullptr);
  EXPECT_NO_THROW(check_cancelled());

  Scope* outer = nullptr;
  Scope* forked_scope = nullptr;
  // Both start with the opposite of the expected value, so a thread that never ran would fail the
  // test.
  bool forked_token_is_scopes = false, plain_sees_scope = true;
  auto e = thrown_by([&] {
    Scope::run([&](Scope& s) {
      outer = &s;
      EXPECT_EQ(Scope::current(), &s);
      EXPECT_EQ(current_stop_token(), s.token());
      s.fork([&] {
        forked_scope = Scope::current();
        forked_token_is_scopes = current_stop_token() == s.token();
      });
      Scope::run([&](Scope& inner) {
        EXPECT_EQ(Scope::current(), &inner);
        EXPECT_EQ(current_stop_token(), inner.token());
      });
      EXPECT_EQ(Scope::current(), &s);
      // A thread that no scope started sees nothing of the scope.
      std::thread([&] { plain_sees_scope = Scope::current() || current_stop_token().stop_possible(); }).join();
      // fail records the error and stops the token without throwing in the fork. The two
      // EXPECT_THROW below swallow the body's Cancelled, so the body returns normally, and run
      // still raises "stop".
      s.fork([&s] { s.fail(std::make_exception_ptr(std::runtime_error("stop"))); });
      EXPECT_THROW(sleep_for(current_stop_token(), kForever), Cancelled);
      EXPECT_THROW(check_cancelled(), Cancelled);
    });
  });
  EXPECT_EQ(text_of(e), "stop");
  EXPECT_EQ(forked_scope, outer);
  EXPECT_TRUE(forked_token_is_scopes);
  EXPECT_FALSE(plain_sees_scope);
}

TEST(Fiber, CurrentTokenIsRestoredAfterAScope) {
  // The body returns normally and run throws, so this covers restoring the thread's token and
  // scope on the way out by exception.
  auto e = thrown_by([] { Scope::run([](Scope& s) { s.fail(std::make_exception_ptr(std::runtime_error("x"))); }); });
  EXPECT_EQ(text_of(e), "x");
  EXPECT_FALSE(current_stop_token().stop_possible());
  EXPECT_EQ(Scope::current(), nullptr);
}

TEST(Fiber_sleep, CancelledSleepReturnsPromptly) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stop_after;  // negative: stopped before the call
  } cases[] = {{"stopped before", -1ms}, {"stopped while sleeping", 20ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source src;
    if (c.stop_after < 0ms) src.request_stop();
    // Declared after src, so its destructor joins it before the source it refers to is gone.
    std::jthread stopper([&] {
      if (c.stop_after >= 0ms) {
        std::this_thread::sleep_for(c.stop_after);
        src.request_stop();
      }
    });
    auto t0 = Steady::now();
    EXPECT_THROW(sleep_for(src.get_token(), kForever), Cancelled);
    EXPECT_LT(since(t0), kPrompt);
  }
  auto t0 = Steady::now();
  // A default token can never be stopped, so this sleep has to last its full 20 ms.
  EXPECT_NO_THROW(sleep_for(std::stop_token{}, 20ms));
  EXPECT_GE(since(t0), 20ms);
}

TEST(Fiber_sleep, DurationFromSeconds) {
  // NaN compares false with everything, so a plain test for "less than zero" would let it through;
  // it has to give zero just as a negative number does.
  EXPECT_EQ(duration_from_seconds(std::nan("")), 0ns);
  EXPECT_EQ(duration_from_seconds(-1), 0ns);
  EXPECT_EQ(duration_from_seconds(1.5), 1500ms);
  // 1e300 s is far beyond what 64-bit nanoseconds hold, about 292 years, and converting such a
  // double to an integer is undefined, so it must be capped. The check asks for at least 50 years,
  // 438,000 hours.
  auto huge = duration_from_seconds(1e300);
  EXPECT_GE(huge, std::chrono::hours(24 * 365 * 50));
  // The capped value is safe to wait on.
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    src.request_stop();
  });
  // Now plus this duration would overflow the clock's count. The sleep has to cope with that and
  // still end on the stop 10 ms later.
  EXPECT_THROW(sleep_for(src.get_token(), std::chrono::nanoseconds::max()), Cancelled);
}

TEST(Scope, ForkFailureCancelsSiblingsAndIsRaisedAtClose) {
  std::atomic<bool> sibling_cancelled{false}, body_cancelled{false};
  auto t0 = Steady::now();
  auto e = thrown_by([&] {
    Scope::run([&](Scope& s) {
      // Waits on the scope's token. The throw in the next fork stops that token, which ends both
      // this sleep and the one in the body; the Cancelled they raise come after "boom" and do not
      // replace it.
      s.fork([&] { sleep_until_cancelled(&sibling_cancelled); });
      s.fork([] {
        sleep_for(current_stop_token(), 20ms);
        throw std::runtime_error("boom");
      });
      sleep_until_cancelled(&body_cancelled);
    });
  });
  EXPECT_EQ(text_of(e), "boom");
  EXPECT_TRUE(sibling_cancelled);
  EXPECT_TRUE(body_cancelled);
  EXPECT_LT(since(t0), kPrompt);
}

TEST(Scope, FirstFailureWins) {
  // A second failure raised while the scope stops is dropped, as is the
  // body's own failure after the first.
  auto e = thrown_by([&] {
    Scope::run([&](Scope& s) {
      s.fork([] {
        // This sleep ends because "first" has already failed the scope, so "second" comes later by
        // construction and not by timing. The body below relies on the same order.
        try {
          sleep_for(current_stop_token(), kForever);
        } catch (const Cancelled&) {
          throw std::runtime_error("second");
        }
      });
      s.fork([] { throw std::runtime_error("first"); });
      try {
        sleep_for(current_stop_token(), kForever);
      } catch (const Cancelled&) {
        throw std::runtime_error("body");
      }
    });
  });
  EXPECT_EQ(text_of(e), "first");
}

TEST(Scope, BodyFailureCancelsForks) {
  std::atomic<bool> fork_cancelled{false};
  auto e = thrown_by([&] {
    Scope::run([&](Scope& s) {
      s.fork([&] { sleep_until_cancelled(&fork_cancelled); });
      // May be thrown before the fork has reached its sleep. A sleep entered with a stopped token
      // throws as well, so the flag is set either way.
      throw std::runtime_error("body failed");
    });
  });
  EXPECT_EQ(text_of(e), "body failed");
  EXPECT_TRUE(fork_cancelled);
}

TEST(Scope, FailEndsTheScopeWithThatFailure) {
  // The request-timeout pattern: a daemon fails the scope at a deadline.
  std::atomic<bool> failed = false;
  struct Case {
    const char* name;
    std::function<int()> action;
  } cases[] = {
      {"action stops when cancelled",
       [] {
         sleep_for(current_stop_token(), kForever);
         return 1;
       }},
      {"action ignores cancellation and returns",
       // Returns only once the scope has failed, however late the daemon runs.
       [&failed] {
         // The empty token makes these short sleeps deaf to the scope's stop. The 5 s limit keeps
         // the loop from running forever if the daemon never gets to set the flag.
         for (auto until = Steady::now() + 5s; !failed && Steady::now() < until;) sleep_for(std::stop_token{}, 1ms);
         return 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share the flag. Left true by the first row, it would let the second row's action
    // return before its daemon had failed the scope.
    failed = false;
    auto t0 = Steady::now();
    auto e = thrown_by([&] {
      Scope::run([&](Scope& s) {
        s.fork_daemon([&s, &failed] {
          sleep_for(current_stop_token(), 20ms);
          s.fail(std::make_exception_ptr(std::runtime_error("timed out")));
          // Set after fail, so an action that sees it returns into a scope that has already
          // failed. In the other order the action could finish first and its value would be the
          // result.
          failed = true;
        });
        return c.action();
      });
    });
    // In the second row the action did return 1, but a scope that has failed throws its failure in
    // place of the body's value.
    EXPECT_EQ(text_of(e), "timed out");
    EXPECT_LT(since(t0), kPrompt);
  }
}

TEST(Scope, CancelledFromElsewhereIsAFailure) {
  // A Cancelled that the scope did not cause (another token) fails it.
  std::atomic<bool> sibling_cancelled{false};
  auto e = thrown_by([&] {
    Scope::run([&](Scope& s) {
      s.fork([&] { sleep_until_cancelled(&sibling_cancelled); });
      s.fork([] { throw Cancelled(); });
    });
  });
  // Nothing else here asks for a stop and the body returns normally, so both the throw and the
  // sibling's cancellation come from that one Cancelled.
  EXPECT_TRUE(is_cancelled(e));
  EXPECT_TRUE(sibling_cancelled);
}

TEST(Scope, DaemonsAreCancelledOnceTheWorkIsDone) {
  std::atomic<bool> daemon_cancelled{false}, daemon_alive_during_fork{false};
  auto t0 = Steady::now();
  // The body returns 5 at once. The scope then waits for the 30 ms fork, stops the daemon, joins
  // it, and hands over the 5.
  int v = Scope::run([&](Scope& s) {
    s.fork_daemon([&] { sleep_until_cancelled(&daemon_cancelled); });
    s.fork([&] {
      sleep_for(current_stop_token(), 30ms);
      daemon_alive_during_fork = !daemon_cancelled;
    });
    return 5;
  });
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(daemon_alive_during_fork);
  EXPECT_TRUE(daemon_cancelled);
  EXPECT_LT(since(t0), kPrompt);

  // A daemon that throws on its own fails the scope as a fork does, although the body has nothing
  // left to do.
  auto e = thrown_by([] { Scope::run([](Scope& s) { s.fork_daemon([] { throw std::runtime_error("daemon"); }); }); });
  EXPECT_EQ(text_of(e), "daemon");
}

TEST(Scope, ChildFailureDoesNotReachTheParent) {
  std::atomic<bool> sibling_cancelled{false};
  Scope::run([&](Scope& parent) {
    Promise<void> done;
    parent.fork([&, done] {  // a copy: the body's locals die before the fork ends
      try {
        // Keeps the fork waiting through the child's whole life, so a stop that spread to the
        // parent would show up here as Cancelled.
        done.await();
      } catch (const Cancelled&) {
        sibling_cancelled = true;
      }
    });
    // Stops the child's exception inside the parent's body. If it left the body it would count as
    // the parent's own failure, and the test would prove nothing.
    auto e = thrown_by([] {
      Scope::run([](Scope& child) {
        child.fork([] { throw std::runtime_error("child"); });
        sleep_for(current_stop_token(), kForever);
      });
    });
    EXPECT_EQ(text_of(e), "child");
    EXPECT_FALSE(parent.token().stop_requested());
    // Lets the waiting fork finish. The parent's run joins it and would otherwise not return.
    done.resolve();
  });
  EXPECT_FALSE(sibling_cancelled);
}

TEST(Scope, ParentCancellationReachesChildren) {
  // How the child scope is opened: its parent is the scope whose failure
  // must reach it.
  struct Case {
    const char* name;
    std::function<void(Scope& parent, const std::function<void()>& child)> open;
  } cases[] = {
      {"in the parent's body", [](Scope&, const std::function<void()>& child) { child(); }},
      {"in a thread of the parent", [](Scope& p, const std::function<void()>& child) { p.fork(child); }},
      {"in a daemon of the parent", [](Scope& p, const std::function<void()>& child) { p.fork_daemon(child); }},
      {"from an unrelated thread, with an explicit parent",
       [](Scope& p, const std::function<void()>& child) {
         // A bare std::thread belongs to no scope, so the child finds its parent through this
         // token alone.
         std::stop_token parent = p.token();
         std::thread([&] {
           // An exception that leaves a std::thread ends the process, so Cancelled stops here. The
           // child has set its flags before rethrowing.
           try {
             Scope::run(parent, [&](Scope&) { child(); });
           } catch (const Cancelled&) {
           }
         }).join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> child_fork_cancelled{false}, child_cancelled{false};
    auto child = [&] {
      try {
        Scope::run([&](Scope& ch) {
          ch.fork([&] { sleep_until_cancelled(&child_fork_cancelled); });
          sleep_for(current_stop_token(), kForever);
        });
      } catch (const Cancelled&) {
        child_cancelled = true;
        // Rethrown so that the thread or body that opened the child ends as cancelled too, as it
        // would without the test's catch.
        throw;
      }
    };
    auto e = thrown_by([&] {
      Scope::run([&](Scope& parent) {
        parent.fork([] {
          sleep_for(current_stop_token(), 20ms);
          throw std::runtime_error("parent failed");
        });
        // In the fork and daemon rows this returns at once and the body ends. The failing fork
        // still holds the scope open for its 20 ms, and its failure is then what cancels the
        // child.
        c.open(parent, child);
      });
    });
    EXPECT_EQ(text_of(e), "parent failed");
    EXPECT_TRUE(child_fork_cancelled);
    EXPECT_TRUE(child_cancelled);
  }
}

TEST(Scope, NoThreadOutlivesItsScope) {
  // A thread sanitizer starts a helper thread of its own along with the
  // first thread the process makes: let that happen before counting.
  std::thread([] {}).join();
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "scope fails" : "scope ends normally");
    const std::size_t before = live_threads();
    std::atomic<int> finished{0};
    auto linger = [&] {  // ignores cancellation
      sleep_for(std::stop_token{}, 20ms);
      ++finished;
    };
    auto e = thrown_by([&] {
      Scope::run([&](Scope& s) {
        for (int i = 0; i < 3; ++i) s.fork(linger);
        s.fork_daemon([&] {
          try {
            sleep_for(current_stop_token(), kForever);
          } catch (const Cancelled&) {
            // Starts its 20 ms after the daemon was told to stop, so the scope must also wait for
            // work begun during its shutdown.
            linger();
          }
        });
        fork_promise(s, linger);  // never awaited
        (void)with_timeout_nowait(s, 1ms, linger);
        s.fork([&] {
          // When the body throws, the scope may already be stopping as this runs. The sibling is
          // expected to run all the same, or the count would fall short.
          s.fork(linger);  // a thread forking a sibling
          ++finished;
        });
        if (fails) throw std::runtime_error("failed");
      });
    });
    EXPECT_EQ(e != nullptr, fails);
    // Three forks, the daemon, the unawaited promise, the action that outran its 1 ms timeout, the
    // forking thread itself and its sibling: 3 + 1 + 1 + 1 + 1 + 1 = 8.
    EXPECT_EQ(finished, 8);  // every thread had ended its work when run returned
    // A joined thread may stay listed for a moment while the kernel reaps it.
    EXPECT_TRUE(eventually([&] { return live_threads() == before; }));
  }
}

TEST(Scope, LongLivedScopeReapsFinishedThreads) {
  // A finished thread that nobody joins keeps its stack mapped: 200 of them
  // would hold over a gigabyte of address space. One malloc arena, so that
  // arenas made under contention (64 MiB of address space each) do not count.
  mallopt(M_ARENA_MAX, 1);
  const long before = vm_size_kb();
  Scope::run([&](Scope& s) {
    // Each await ends one task before the next fork, so few threads are alive at a time and growth
    // points to stacks that were kept.
    for (int i = 0; i < 200; ++i) fork_promise(s, [] {}).await();
    // The sizes are in KiB, so the bound is 256 MiB, about a quarter of what 200 kept stacks would
    // take. It is checked inside the scope, since closing the scope would release them anyway.
    EXPECT_LT(vm_size_kb() - before, 256 * 1024);
  });
}

TEST(Fork_promise, FailureGoesToItsPromise) {
  std::atomic<bool> sibling_done{false};
  int v = Scope::run([&](Scope& s) {
    s.fork([&] {
      sleep_for(current_stop_token(), 30ms);
      sibling_done = true;
    });
    // The exception settles the promise and leaves the scope running, unlike a throw in a plain
    // fork, which would cancel the sibling.
    auto failing = fork_promise(s, []() -> int { throw std::runtime_error("bad"); });
    EXPECT_EQ(text_of(thrown_by([&] { failing.await(); })), "bad");
    // The promise keeps its outcome, so each later look raises the failure again.
    EXPECT_THROW(failing.try_get(), std::runtime_error);
    EXPECT_FALSE(s.token().stop_requested());
    // The body has its 7 while the sibling may still be asleep; run waits for the sibling before
    // it returns the value.
    return fork_promise(s, [] { return 7; }).await();
  });
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(sibling_done);
}

TEST(Promise, SettlesOnce) {
  Promise<int> p;
  EXPECT_FALSE(p.try_get());
  // The answer says whether this call was the one that settled the promise. Later calls get false
  // and leave the value 1 in place.
  EXPECT_TRUE(p.resolve(1));
  EXPECT_FALSE(p.resolve(2));
  EXPECT_FALSE(p.reject(std::make_exception_ptr(std::runtime_error("late"))));
  EXPECT_EQ(p.try_get(), 1);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(p.await(stopped.get_token()), 1);  // settled: no waiting, no cancellation

  Promise<void> v;
  EXPECT_FALSE(v.try_get());
  EXPECT_TRUE(v.reject(std::make_exception_ptr(std::runtime_error("no"))));
  EXPECT_THROW(v.try_get(), std::runtime_error);
  EXPECT_THROW(v.await(), std::runtime_error);
}

TEST(Promise, AwaitWaitsAndIsCancellable) {
  Promise<std::string> p;
  // Joined by its destructor before p is destroyed, because it is declared after it.
  std::jthread resolver([&] {
    std::this_thread::sleep_for(20ms);
    p.resolve("late");
  });
  EXPECT_EQ(p.await(), "late");

  // Never settled, so the stop is the one thing that can end the wait below.
  Promise<int> never;
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  auto t0 = Steady::now();
  EXPECT_THROW(never.await(src.get_token()), Cancelled);
  EXPECT_LT(since(t0), kPrompt);
}

// Shared by the tests below. A binding ends with its with_binding call, so no test leaves a value
// for the next.
Fiber_local<std::string> local_name;

TEST(Fiber_local, ForkedThreadsInheritTheBinding) {
  EXPECT_FALSE(local_name.get());
  std::optional<std::string> child, grandchild, in_child_scope, promised, race_branch, unrelated, after_end;
  Scope::run([&](Scope& s) {
    Promise<void> binding_ended;
    local_name.with_binding("run-1", [&] {
      s.fork([&] {
        child = local_name.get();
        s.fork([&] { grandchild = local_name.get(); });
        Scope::run([&](Scope& inner) { inner.fork([&] { in_child_scope = local_name.get(); }); });
      });
      promised = fork_promise(s, [] { return local_name.get(); }).await();
      // The first branch sleeps until cancelled, so the second one, which reads the binding, wins.
      race([] { sleep_for(current_stop_token(), kForever); }, [&] { race_branch = local_name.get(); });
      std::thread([&] { unrelated = local_name.get(); }).join();
      // The fork takes a snapshot: it keeps the value after the binding ends.
      s.fork([&, binding_ended] {  // a copy: the body's locals die before the fork ends
        binding_ended.await();
        after_end = local_name.get();
      });
      local_name.with_binding("inner", [] { EXPECT_EQ(local_name.get(), "inner"); });
      EXPECT_EQ(local_name.get(), "run-1");
    });
    EXPECT_FALSE(local_name.get());
    // Resolved after the binding has ended, so the fork that waits on it certainly reads the value
    // late and must be using its snapshot.
    binding_ended.resolve();
  });
  EXPECT_EQ(child, "run-1");
  EXPECT_EQ(grandchild, "run-1");
  EXPECT_EQ(in_child_scope, "run-1");
  EXPECT_EQ(promised, "run-1");
  EXPECT_EQ(race_branch, "run-1");
  EXPECT_EQ(unrelated, std::nullopt);
  EXPECT_EQ(after_end, "run-1");
  EXPECT_FALSE(local_name.get());
}

TEST(Fiber_local, ReusedThreadCarriesNothingFromItsLastTask) {
  // A nested scope borrows the threads of the outermost one: after the first
  // task has ended, the second runs on the same thread. The finished thread
  // goes back to the pool a moment after its task ends, so the whole sequence
  // is tried again (with a fresh pool) until the second task lands on it.
  std::thread::id first_thread, second_thread;
  std::optional<std::string> seen;
  Scope* scope_seen = nullptr;
  bool stop_seen = true;
  // The pause grows by 1 ms each time, so a quick machine is done almost at once. If no attempt
  // succeeds, the pauses add up to 0 + 1 + ... + 199 = 19,900 ms.
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::stop_source stopped;
    Scope::run([&](Scope&) {
      local_name.with_binding("first run", [&] {
        Scope::run(stopped.get_token(), [&](Scope& inner) {
          inner.fork([&] { first_thread = std::this_thread::get_id(); });
        });
      });
      // The first inner scope has closed by now. If its token were still set on the pooled thread,
      // the second task would read it as stopped.
      stopped.request_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
      Scope::run(std::stop_token{}, [&](Scope& inner) {
        Scope* const expected = &inner;
        inner.fork([&, expected] {
          second_thread = std::this_thread::get_id();
          seen = local_name.get();
          stop_seen = current_stop_token().stop_requested();
          // Holds the second scope's address if the thread saw that scope, and null if it saw none
          // or another one.
          scope_seen = Scope::current() == expected ? expected : nullptr;
        });
      });
    });
    // Leaves with the values of the attempt in which the thread was reused, which are the ones the
    // checks below need.
    if (first_thread == second_thread) break;
  }
  EXPECT_EQ(first_thread, second_thread);
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_FALSE(stop_seen);
  EXPECT_NE(scope_seen, nullptr);
}

TEST(Fiber_mutex, WriteFailurePoisonsForGood) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    const char* text;
  } cases[] = {
      {"ordinary failure", std::make_exception_ptr(std::runtime_error("boom")), "mutex poisoned: boom"},
      {"cancellation", std::make_exception_ptr(Cancelled()), "mutex poisoned: cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fiber_mutex m;
    std::atomic<bool> waiter_ran{false};
    Scope::run([&](Scope& s) {
      Promise<void> entered;
      // The failure goes to the holder's promise, so the scope keeps running and the later steps
      // can be tried in it.
      auto holder = fork_promise(s, [&] {
        m.with_write([&] {
          entered.resolve();
          // Holds the mutex for 50 ms to give the waiter time to queue behind it. The caller forks
          // the waiter after entered is resolved, so the holder is certain to have got in first.
          sleep_for(std::stop_token{}, 50ms);
          std::rethrow_exception(c.failure);
        });
      });
      entered.await();
      auto waiter = fork_promise(s, [&] { m.with_read([&] { waiter_ran = true; }); });
      // The step's own failure reaches its caller unchanged.
      EXPECT_EQ(text_of(thrown_by([&] { holder.await(); })), text_of(c.failure));
      auto e = thrown_by([&] { waiter.await(); });
      // Covers three callers: a read and a write that come after the failure, and e, the reader
      // that was forked while the mutex was held.
      for (auto later : {thrown_by([&] { m.with_read([] {}); }), thrown_by([&] { m.with_write([] {}); }), e}) {
        try {
          std::rethrow_exception(later);
        } catch (const Poisoned_mutex& p) {
          EXPECT_STREQ(p.what(), c.text);
          // Two exception_ptr are equal when they refer to the same exception object, so this asks
          // for the original failure and not a copy with the same text.
          EXPECT_EQ(p.cause(), c.failure);
        } catch (...) {
          ADD_FAILURE() << "not Poisoned_mutex: " << text_of(later);
        }
      }
    });
    EXPECT_FALSE(waiter_ran);
    EXPECT_TRUE(m.poisoned());
  }
}

TEST(Fiber_mutex, ReadFailureReleases) {
  Fiber_mutex m;
  EXPECT_THROW(m.with_read([]() -> int { throw std::runtime_error("read failed"); }), std::runtime_error);
  // A failed read frees the mutex without poisoning it; the write and the read that follow get in
  // and return their values.
  EXPECT_FALSE(m.poisoned());
  EXPECT_EQ(m.with_write([] { return 2; }), 2);
  EXPECT_EQ(m.with_read([] { return 3; }), 3);
}

TEST(Fiber_mutex, OneHolderAtATimeInEitherMode) {
  Fiber_mutex m;
  std::atomic<int> inside{0}, most{0};
  auto step = [&] {
    int now = ++inside;
    most = std::max(most.load(), now);
    // Stays inside long enough for a second holder to be seen; the six steps together take at
    // least 30 ms.
    sleep_for(std::stop_token{}, 5ms);
    --inside;
  };
  Scope::run([&](Scope& s) {
    // Odd numbers read and even ones write, three of each. A peak of 1 therefore also means that
    // two reads do not overlap.
    for (int i = 0; i < 6; ++i) s.fork([&, i] { i % 2 ? m.with_read(step) : m.with_write(step); });
  });
  EXPECT_EQ(most, 1);
}

TEST(Fiber_mutex, CancelledWaiterRunsNothing) {
  Fiber_mutex m;
  Promise<void> entered, release;
  std::jthread holder([&] {
    m.with_write([&] {
      entered.resolve();
      // The empty token keeps the mutex held until release is resolved, whatever is cancelled
      // elsewhere.
      release.await(std::stop_token{});
    });
  });
  entered.await();
  bool ran = false;
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  auto t0 = Steady::now();
  auto e = run_cancellable(src, [&] { m.with_write([&] { ran = true; }); });
  EXPECT_TRUE(is_cancelled(e));
  EXPECT_LT(since(t0), kPrompt);
  EXPECT_FALSE(ran);
  release.resolve();
  holder.join();
  // A writer cancelled while waiting had not got in, so nothing was left half done. A cancellation
  // inside the write step does poison.
  EXPECT_FALSE(m.poisoned());
  EXPECT_EQ(m.with_write([] { return 1; }), 1);
}

TEST(Semaphore, AdmitsInArrivalOrder) {
  Semaphore sem(1);
  // Takes the single permit so that the forks below have to line up.
  sem.acquire({});
  std::vector<int> order;
  std::mutex order_mutex;
  std::atomic<bool> go{false};
  Scope::run([&](Scope& s) {
    // Sets go on any way out of the body, including the early return that ASSERT_TRUE makes. A
    // fork spinning on go ignores cancellation, and the scope has to join it.
    struct Release_on_exit {
      std::atomic<bool>& go;
      ~Release_on_exit() { go = true; }
    } release_on_exit{go};
    for (int i = 0; i < 4; ++i) {
      s.fork([&, i] {
        // Waits here for its turn. The permit goes back when g is destroyed, which lets in the
        // next fork in line.
        Semaphore::Guard g(sem, current_stop_token());
        {
          std::lock_guard l(order_mutex);
          order.push_back(i);
        }
        // Hold the permit until the check below has looked at it.
        while (!go) std::this_thread::sleep_for(1ms);
      });
      // Waits until fork i is in line before starting the next one. This is what makes arrival
      // order 0, 1, 2, 3 and the final comparison meaningful.
      ASSERT_TRUE(eventually([&] { return sem.waiting_for_tests() == std::size_t(i) + 1; }));
    }
    // A released permit goes to the first in line, not to whoever asks next.
    sem.release();
    // Zero although a permit was just released: it belongs to the first fork in line, which cannot
    // give it back before go is set.
    EXPECT_EQ(sem.available(), 0u);
    go = true;
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancelledWaiterLeavesTheLine) {
  Semaphore sem(1);
  sem.acquire({});
  std::stop_source src;
  std::jthread stopper([&] {
    // Requests the stop once the waiter is in line, so the cancellation meets a waiting acquire
    // and not one that has yet to begin.
    if (eventually([&] { return sem.waiting_for_tests() == 1; })) src.request_stop();
  });
  auto t0 = Steady::now();
  auto e = run_cancellable(src, [&] { Semaphore::Guard g(sem, current_stop_token()); });
  EXPECT_TRUE(is_cancelled(e));
  EXPECT_LT(since(t0), kPrompt);
  EXPECT_EQ(sem.waiting_for_tests(), 0u);
  // If the cancelled waiter were still in line, this permit would go to it and available would
  // stay 0.
  sem.release();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Fiber_mutex, WakeUpsAreNotLostToCancelledWaiters) {
  // An unlock wakes one waiter. Waiters cancelled just as the holder leaves
  // must not take that wake-up with them: every other waiter still enters.
  Fiber_mutex m;
  test::Busy_threads load;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> entered{0};
    std::stop_source cancel;  // outlives the body: the threads use it after it
    Scope::run([&](Scope& s) {
      // The mutex is held while the forks start, so they gather behind it: four plain readers and
      // four whose inner scope can be cancelled.
      m.with_write([&] {
        for (int i = 0; i < 8; ++i)
          s.fork([&, i] {
            if (i % 2 == 0) {
              m.with_read([&] { ++entered; });
              return;
            }
            try {
              // Either outcome is accepted: a cancelled waiter throws, and one that got in first
              // runs an empty step. The count of the even forks is what matters.
              Scope::run(cancel.get_token(), [&](Scope&) { m.with_read([] {}); });
            } catch (const Cancelled&) {
            }
          });
        sleep_for(std::stop_token{}, 2ms);
        // Requested while still holding the mutex, so that the cancellations and the unlock's
        // wake-up fall as close together as possible.
        cancel.request_stop();
      });
    });
    // The readers are forks 0, 2, 4 and 6. A lost wake-up would more likely hang the scope, which
    // joins them, than give a lower count.
    ASSERT_EQ(entered, 4) << "round " << round;
  }
  EXPECT_EQ(m.with_write([] { return 1; }), 1);
}

TEST(Fork_in_line, JobsTakeTurnsInOrderWithinTheLimit) {
  test::Busy_threads load;
  for (std::size_t limit : {1, 2, 3}) {
    for (int rep = 0; rep < 50; ++rep) {
      test::Turn_probe probe;
      std::vector<int> values;
      Scope::run([&](Scope& s) {
        auto jobs = fork_in_line(s, 8, limit, [&](std::size_t i) {
          probe.visit(static_cast<int>(i), 100us);
          // Ten times the index, so a result delivered to the wrong job shows in the list.
          return static_cast<int>(i) * 10;
        });
        for (std::size_t i = 0; i < jobs.size(); ++i) values.push_back(jobs.await(i));
      });
      EXPECT_EQ(values, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70}));
      // The order of visits is compared for limit 1 alone. With two or more jobs at once, jobs
      // that begin in order can still reach the probe in either order.
      if (limit == 1) {
        ASSERT_EQ(probe.order(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "repetition " << rep;
      }
      ASSERT_LE(probe.most(), static_cast<int>(limit)) << "repetition " << rep;
      // The awaiting thread is one of them.
      ASSERT_LE(probe.threads(), limit);
    }
  }
  // No job, no thread.
  Scope::run([&](Scope& s) { EXPECT_EQ(fork_in_line(s, 0, 4, [](std::size_t) { return 0; }).size(), 0u); });
  // Jobs left unawaited still begin, in order, on the thread that drops them.
  std::vector<int> order;
  Scope::run([&](Scope& s) {
    { auto dropped = fork_in_line(s, 5, 1, [&](std::size_t i) { order.push_back(static_cast<int>(i)); return 0; }); }
    // Checked inside the body, so the jobs must have run by the end of the braces and not merely
    // by the close of the scope.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  });
}

TEST(Fork_in_line, FailuresGoToTheirPromisesAndCancellationToTheRest) {
  Scope::run([&](Scope& s) {
    auto jobs = fork_in_line(s, 3, 2, [](std::size_t i) -> int {
      if (i == 1) throw std::runtime_error("job 1");
      return static_cast<int>(i);
    });
    EXPECT_EQ(jobs.await(0), 0);
    // Job 1's failure reaches its own await and neither fails the scope nor holds back job 2.
    EXPECT_EQ(text_of(thrown_by([&] { jobs.await(1); })), "job 1");
    EXPECT_EQ(jobs.await(2), 2);
  });

  // Once the scope stops, the jobs not yet begun never begin; each answers
  // Cancelled, and the scope closes with no thread left.
  std::atomic<int> began{0};
  std::stop_source stop;
  // Taken before stopper and the thread of run_cancellable exist. Both are joined by the time the
  // count is compared.
  const std::size_t before = live_threads();
  std::thread stopper([&] {
    // With a limit of 2, both running jobs are asleep at this point and the other four have not
    // begun, which is the state the stop should meet.
    EXPECT_TRUE(eventually([&] { return began == 2; }));
    stop.request_stop();
  });
  auto e = run_cancellable(stop, [&] {
    Scope::run([&](Scope& s) {
      auto jobs = fork_in_line(s, 6, 2, [&](std::size_t i) {
        ++began;
        sleep_until_cancelled(nullptr);
        return static_cast<int>(i);
      });
      // Checks jobs 0 to 4. The empty token keeps the await itself from being cancelled, so the
      // Cancelled seen is the job's own answer.
      for (std::size_t i = 0; i + 1 < jobs.size(); ++i)
        EXPECT_TRUE(is_cancelled(thrown_by([&] { jobs.await(i, std::stop_token{}); }))) << i;
      // The last job is awaited without a catch, so its Cancelled leaves the body and becomes what
      // run_cancellable returns.
      jobs.await(jobs.size() - 1, std::stop_token{});
    });
  });
  stopper.join();
  EXPECT_TRUE(is_cancelled(e)) << text_of(e);
  EXPECT_EQ(began, 2);
  EXPECT_TRUE(eventually([&] { return live_threads() <= before; }));
}

// A line of two jobs at limit 4 whose jobs are such lines, `depth` levels
// deep; each leaf counts itself and the process's threads.
void nested_lines(Scope& s, int depth, std::atomic<int>& leaves, std::atomic<std::size_t>& most) {
  // Leaves number 1, 9, 17 and so on take a sample, since listing the threads is slow. The
  // exchange loop raises the shared peak and reloads m whenever another leaf changed it first, so
  // a lower sample never overwrites a higher one.
  if (depth == 0) {
    // Idle threads stay a while: a sample now and then sees the peak.
    if (++leaves % 8 == 1)
      for (std::size_t now = live_threads(), m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
    return;
  }
  // All levels fork into the one scope s. Each job awaits both of its own jobs before it returns,
  // so it is waiting while its whole subtree runs, which is what would use up threads.
  auto jobs = fork_in_line(s, 2, 4, [&s, depth, &leaves, &most](std::size_t) {
    nested_lines(s, depth - 1, leaves, most);
    return 0;
  });
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs.await(i);
}

TEST(Fork_in_line, NestedLinesHoldAtMostTheAllowanceOfThreads) {
  test::Busy_threads load;
  for (int rep = 0; rep < 3; ++rep) {
    const std::size_t before = live_threads();
    std::atomic<int> leaves{0};
    std::atomic<std::size_t> most{0};
    // A thread per waiting job would be 16,383 threads here.
    Scope::run([&](Scope& s) { nested_lines(s, 14, leaves, most); });
    // Two jobs a level over 14 levels: 2^14 = 16,384 leaves, each run once.
    EXPECT_EQ(leaves, 1 << 14);
    EXPECT_LE(most, before + max_line_threads) << "repetition " << rep;
  }
}

TEST(Fork_in_line, AJobThatFindsNoThreadRunsOnTheThreadThatAwaitsIt) {
  // 65 jobs at once hold the 64 threads of the allowance and the awaiting
  // thread until each has run a nested line: with no thread left, every
  // nested job runs on the thread of the job that awaits it, in its place in
  // line, and nothing waits for a thread.
  constexpr int kOuter = static_cast<int>(max_line_threads) + 1;
  test::Busy_threads load;
  for (int rep = 0; rep < 5; ++rep) {
    std::atomic<int> begun{0}, nested_done{0};
    std::mutex m;
    std::vector<std::thread::id> outer_threads;
    std::vector<std::pair<std::thread::id, std::vector<int>>> nested;  // guarded by m
    const std::size_t before = live_threads();
    std::size_t during = 0;
    Scope::run([&](Scope& s) {
      auto jobs = fork_in_line(s, kOuter, kOuter, [&](std::size_t) {
        // Acts as a barrier: no outer job goes on until all have begun, so each must hold a thread
        // of its own. A job left waiting behind another would keep the count short until the
        // ceiling.
        ++begun;
        // 65 threads start under a sanitizer on a busy machine: a wide ceiling.
        EXPECT_TRUE(eventually([&] { return begun == kOuter; }, 120s));
        std::vector<int> order;
        std::vector<std::thread::id> ran_on;
        auto inner = fork_in_line(s, 4, 2, [&](std::size_t i) {
          // order and ran_on need the lock as well as nested does: if nested jobs did land on
          // another thread, they could write at the same time.
          std::lock_guard l(m);
          order.push_back(static_cast<int>(i));
          ran_on.push_back(std::this_thread::get_id());
          return 0;
        });
        for (std::size_t i = 0; i < inner.size(); ++i) inner.await(i);
        {
          std::lock_guard l(m);
          outer_threads.push_back(std::this_thread::get_id());
          // Each nested job that ran elsewhere adds a -1, so the one comparison with {0, 1, 2, 3}
          // at the end checks both the order and the thread.
          for (auto id : ran_on)
            if (id != std::this_thread::get_id()) order.push_back(-1);
          nested.emplace_back(std::this_thread::get_id(), order);
        }
        // A second barrier. An outer job that returned early would free its thread, and a nested
        // job of another could then run on it.
        ++nested_done;
        EXPECT_TRUE(eventually([&] { return nested_done == kOuter; }, 120s));
        return 0;
      });
      for (std::size_t i = 0; i < jobs.size(); ++i) jobs.await(i);
      during = live_threads();
    });
    // Sorted because unique drops just adjacent repeats. What is left counts the distinct threads,
    // which must equal the number of outer jobs.
    std::sort(outer_threads.begin(), outer_threads.end());
    EXPECT_EQ(std::unique(outer_threads.begin(), outer_threads.end()) - outer_threads.begin(), kOuter);
    ASSERT_EQ(nested.size(), static_cast<std::size_t>(kOuter));
    for (const auto& [id, order] : nested) ASSERT_EQ(order, (std::vector<int>{0, 1, 2, 3})) << "repetition " << rep;
    // Adds the allowance and not one more, because the extra outer job ran on the awaiting thread,
    // already counted in before.
    EXPECT_LE(during, before + max_line_threads);
  }
}

TEST(Bounded_queue, FullAndClosed) {
  Bounded_queue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));  // full: refused at once
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.try_pop(), 1);
  // The empty token cannot cancel the push, and the pop before it made room, so it has no need to
  // wait.
  EXPECT_TRUE(q.push({}, 3));
  q.close();
  EXPECT_FALSE(q.try_push(4));
  EXPECT_FALSE(q.push({}, 4));
  EXPECT_EQ(q.pop({}), 2);  // what was queued is still delivered
  EXPECT_EQ(q.pop({}), 3);
  // Closed and empty: the answer is nullopt at once, where an open queue would wait.
  EXPECT_EQ(q.pop({}), std::nullopt);
  EXPECT_EQ(q.try_pop(), std::nullopt);

  // A queue of capacity 0 is full from the start.
  Bounded_queue<int> none(0);
  EXPECT_FALSE(none.try_push(1));
}

TEST(Bounded_queue, WaitsAreWokenAndCancellable) {
  using Queue = Bounded_queue<int>;
  auto nothing = [](Queue&) {};
  auto fill = [](Queue& q) { q.try_push(0); };
  // The waits answer with an int so that they fit one table: the item, or -1 for none, and for a
  // push 1 when it was accepted and 0 when refused.
  auto pop = [](Queue& q, std::stop_token t) { return q.pop(t).value_or(-1); };
  auto push = [](Queue& q, std::stop_token t) { return int(q.push(t, 2)); };
  auto pop_within = [](auto wait) {
    // The deadline is worked out when the wait begins, so time spent on earlier rows does not use
    // it up.
    return [wait](Queue& q, std::stop_token t) { return q.pop_until(t, Steady::now() + wait).value_or(-1); };
  };
  struct Case {
    const char* name;
    std::function<void(Queue&)> prepare;
    std::function<int(Queue&, std::stop_token)> wait;
    std::function<void(Queue&)> wake;  // 20ms later, from another thread; empty: cancel
    int expected;                      // what wait answers; ignored when cancelled
  } cases[] = {
      {"pop woken by a push", nothing, pop, [](Queue& q) { q.try_push(9); }, 9},
      {"pop woken by close", nothing, pop, [](Queue& q) { q.close(); }, -1},
      {"push woken by a pop", fill, push, [](Queue& q) { q.try_pop(); }, 1},
      {"push woken by close", fill, push, [](Queue& q) { q.close(); }, 0},
      {"pop cancelled", nothing, pop, nullptr, 0},
      {"pop_until woken by a push", nothing, pop_within(10s), [](Queue& q) { q.try_push(9); }, 9},
      {"pop_until woken by close", nothing, pop_within(10s), [](Queue& q) { q.close(); }, -1},
      // Nothing arrives: a push after the deadline could come before the
      // wait began on a loaded machine.
      {"pop_until at its deadline", nothing, pop_within(5ms), [](Queue&) {}, -1},
      {"pop_until cancelled", nothing, pop_within(10s), nullptr, 0},
      {"push cancelled", fill, push, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With room for one item, fill leaves the queue full and the push rows have to wait.
    Queue q(1);
    c.prepare(q);
    std::stop_source src;
    std::jthread other([&] {
      std::this_thread::sleep_for(20ms);
      if (c.wake)
        c.wake(q);
      else
        src.request_stop();
    });
    auto t0 = Steady::now();
    int answer = 0;
    auto e = thrown_by([&] { answer = c.wait(q, src.get_token()); });
    // Needed besides the answer: a pop_until woken by close and one that ran out both give -1. The
    // 10 s wait exceeds the 5 s bound, so a missed wake-up fails here.
    EXPECT_LT(since(t0), kPrompt);
    if (c.wake) {
      EXPECT_EQ(e, nullptr) << text_of(e);
      EXPECT_EQ(answer, c.expected);
    } else {
      EXPECT_TRUE(is_cancelled(e)) << text_of(e);
    }
  }
}

TEST(Race, FirstToFinishWinsAndTheLoserIsJoined) {
  for (int fast : {0, 1}) {
    SCOPED_TRACE(fast);
    std::atomic<bool> loser_stopped{false};
    auto action = [&](int id) {
      // id is copied because action's parameter is gone by the time the returned lambda runs.
      return [&, id] {
        if (id != fast) sleep_until_cancelled(&loser_stopped);
        return id;
      };
    };
    auto t0 = Steady::now();
    EXPECT_EQ(race(action(0), action(1)), fast);
    // Read straight after race returns, so the loser must have ended by then and not merely been
    // told to stop.
    EXPECT_TRUE(loser_stopped);
    EXPECT_LT(since(t0), kPrompt);
  }
}

TEST(Race, WinnerFailureIsRaisedAndLoserOutcomeDropped) {
  std::atomic<bool> loser_stopped{false};
  auto e = thrown_by([&] {
    // Throwing counts as finishing: this branch wins, its failure is the result, and the other
    // branch is cancelled.
    race([]() -> int { throw std::runtime_error("winner failed"); },
         [&] {
           sleep_until_cancelled(&loser_stopped);
           return 1;
         });
  });
  EXPECT_EQ(text_of(e), "winner failed");
  EXPECT_TRUE(loser_stopped);

  int v = race([] { return 1; },
               []() -> int {
                 try {
                   sleep_for(current_stop_token(), kForever);
                 } catch (const Cancelled&) {
                 }
                 // Reached after the other branch's return has stopped this one, so this failure
                 // always comes second.
                 throw std::runtime_error("loser failed while stopping");
               });
  EXPECT_EQ(v, 1);
}

TEST(Race, CallerCancellationStopsBoth) {
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  std::atomic<bool> a_stopped{false}, b_stopped{false};
  auto t0 = Steady::now();
  // The stop passes from src through the scope that run_cancellable opens and on to both branches.
  // The thread is joined before the flags are read.
  auto e = run_cancellable(
      src, [&] { race([&] { sleep_until_cancelled(&a_stopped); }, [&] { sleep_until_cancelled(&b_stopped); }); });
  EXPECT_TRUE(is_cancelled(e));
  EXPECT_TRUE(a_stopped);
  EXPECT_TRUE(b_stopped);
  EXPECT_LT(since(t0), kPrompt);
}

TEST(With_timeout, WaitsForTheLoser) {
  std::atomic<bool> stopped{false};
  auto t0 = Steady::now();
  auto r = with_timeout(20ms, [&] {
    sleep_until_cancelled(&stopped);
    return 1;
  });
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(stopped);  // joined before the answer
  EXPECT_GE(since(t0), 20ms);
  EXPECT_LT(since(t0), kPrompt);

  EXPECT_EQ(with_timeout(kForever, [] { return 3; }), 3);
  // An action that returns nothing still gives a result that tells finishing from running out of
  // time.
  EXPECT_TRUE(with_timeout(kForever, [] {}).has_value());
  EXPECT_FALSE(with_timeout(10ms, [] { sleep_for(current_stop_token(), kForever); }).has_value());
  // A failure the action raises while stopping is dropped: the deadline won.
  EXPECT_FALSE(with_timeout(10ms, []() -> int {
                 try {
                   sleep_for(current_stop_token(), kForever);
                 } catch (const Cancelled&) {
                 }
                 throw std::runtime_error("aborted");
               }).has_value());
  // A failure before the deadline goes to the caller as an exception and is not reported as a
  // timeout.
  EXPECT_EQ(
      text_of(thrown_by([] { (void)with_timeout(kForever, []() -> int { throw std::runtime_error("early"); }); })),
      "early");
}

TEST(With_timeout, NowaitAnswersAtTheDeadlineAndTheScopeJoinsTheLoser) {
  // Declared outside the scope, like the flags, because the action goes on using them after
  // with_timeout_nowait has returned.
  Promise<void> release;
  std::atomic<bool> loser_done{false}, loser_asked_to_stop{false};
  Scope::run([&](Scope& s) {
    auto t0 = Steady::now();
    auto r = with_timeout_nowait(s, 30ms, [&]() -> int {
      release.await(std::stop_token{});  // a host callback that ignores cancellation
      // Nothing stops s in this test, so the stop seen here comes from the expired timeout.
      loser_asked_to_stop = current_stop_token().stop_requested();
      loser_done = true;
      throw std::runtime_error("late failure");  // dropped: never fails the scope
    });
    EXPECT_FALSE(r.has_value());
    EXPECT_GE(since(t0), 30ms);
    EXPECT_LT(since(t0), kPrompt);
    // The action cannot pass its await before release is resolved below, so false here proves that
    // the call answered without waiting for it.
    EXPECT_FALSE(loser_done);

    EXPECT_EQ(with_timeout_nowait(s, kForever, [] { return 4; }), 4);
    EXPECT_EQ(text_of(thrown_by(
                  [&] { (void)with_timeout_nowait(s, kForever, []() -> int { throw std::runtime_error("early"); }); })),
              "early");
    // The scope joins the abandoned action when it closes, and without this it would wait forever.
    release.resolve();
  });
  EXPECT_TRUE(loser_done);
  EXPECT_TRUE(loser_asked_to_stop);
}

TEST(With_timeout, NowaitAnswersCancellationAtOnce) {
  Promise<void> release;
  std::atomic<bool> loser_done{false};
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  auto t0 = Steady::now();
  std::exception_ptr e;
  Scope::run([&](Scope& outer) {
    // The caller's scope is the one that src stops, while the action belongs to outer. So the call
    // can end with Cancelled and leave the action to be joined by outer; with a 60 s limit, the
    // timeout plays no part.
    e = run_cancellable(src, [&] {
      (void)with_timeout_nowait(outer, kForever, [&] {
        release.await(std::stop_token{});
        loser_done = true;
      });
    });
    EXPECT_LT(since(t0), kPrompt);
    EXPECT_FALSE(loser_done);
    release.resolve();
  });
  EXPECT_TRUE(is_cancelled(e));
  EXPECT_TRUE(loser_done);
}

}  // namespace
}  // namespace vey
