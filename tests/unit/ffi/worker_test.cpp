/*
 * Exercises the worker thread behind each runtime: its start, the queue of items it runs one after
 * another, and its shutdown. Requests enter through dispatch, which waits for a result, or
 * dispatch_async, which does not, and the tests call both under the interface lock. An item that
 * raises loses only its own result, while a Cancelled ends the worker, after which requests answer
 * absent instead of waiting. Gates built from promises hold an item in place so that the order of
 * events is fixed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ffi/vey_capi_handlers.hpp"
#include "ffi_test_util.hpp"
#include "platform/fiber.hpp"
#include "platform/thread.hpp"
#include "unit/platform/default_stack.hpp"

namespace vey::Vey_capi {
namespace {

using namespace testing;

// What the stub work functions of a test record, in the order they ran.
struct Journal {
  // Items, their forked threads and the test may each write, so add takes the lock. The tests read
  // lines directly, but only once a dispatch has answered and the writers are done.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

TEST(Vey_capi, ItemsRunOneAtATimeInOrderWithTheirThreads) {
  int id = start_stub_runtime();
  Journal journal;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  locked([&] {
    // The first item waits for the gate, then for a thread of its own.
    EXPECT_TRUE(dispatch_async(id, [&, opened](worker&) {
      // The gate keeps the first item running while the second is queued behind it; without it the
      // first could be over before there was any order to check.
      opened.wait();
      // Scope::run returns only after the forked thread has ended, hence "forked thread done"
      // comes before "done" despite the 30 ms sleep.
      Scope::run([&](Scope& scope) {
        scope.fork([&] {
          std::this_thread::sleep_for(30ms);
          journal.add("first: forked thread done");
        });
      });
      journal.add("first: done");
    }));
  });
  std::thread host([&] {
    auto reply = locked([&] {
      return dispatch(id, [&](worker&) {
        journal.add("second: start");
        return std::string("second");
      });
    });
    EXPECT_EQ(reply, std::optional<std::string>("second"));
  });
  // Gives the host thread time to queue its request and block on it while the first item is still
  // held.
  std::this_thread::sleep_for(20ms);
  gate.set_value();
  host.join();
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"first: forked thread done", "first: done", "second: start"}));
  EXPECT_TRUE(stop_stub_runtime(id));
}

TEST(Vey_capi, TheWorkerHasTheLibrarysStackWhateverTheHostSets) {
  // Makes 1 MiB the default stack for new threads. The worker is started inside this scope and
  // measures its own stack from an item, so a worker that merely took the default would be caught.
  vey::testing::with_default_stack(std::size_t{1} << 20, [] {
    int id = start_stub_runtime();
    auto size = locked([&] { return dispatch(id, [](worker&) { return vey::testing::stack_size_here(); }); });
    ASSERT_TRUE(size.has_value());
    EXPECT_TRUE(vey::testing::has_library_stack(*size)) << *size;
    EXPECT_TRUE(stop_stub_runtime(id));
  });
}

// The start's own first item runs before anything the host queues once the
// start has answered, and it may still be running then.
TEST(Vey_capi, FirstItemOfTheStartRunsBeforeTheHostsItems) {
  Journal journal;
  int id = locked([&] {
    int id = alloc_state();
    EXPECT_TRUE(start_worker(id, [&](launch& l) {
      worker w;
      // serve takes the start's own first item together with the loop. The worker object lives on
      // this thread's stack and must outlast serve, which uses it until shutdown.
      l.serve(w, [&] {
        std::this_thread::sleep_for(30ms);
        journal.add("first");
      });
    }));
    return id;
  });
  auto reply = locked([&] { return dispatch(id, [&](worker&) { journal.add("host"); }); });
  EXPECT_TRUE(reply);
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"first", "host"}));
  EXPECT_TRUE(stop_stub_runtime(id));
}

TEST(Vey_capi, RaisingItemAnswersAbsentAndTheNextRuns) {
  int id = start_stub_runtime();
  // Set before the item raises, so that the worker writes its trace while stderr is captured.
  setenv("VEY_FFI_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  auto failed = locked([&] {
    return dispatch(id, [](worker&) -> int { throw std::runtime_error("boom"); });
  });
  // Read as soon as dispatch has answered, so the trace must be written before the waiting caller
  // is released.
  std::string trace = ::testing::internal::GetCapturedStderr();
  unsetenv("VEY_FFI_DEBUG");
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_NE(trace.find("[work_loop] work item raised: boom\n"), std::string::npos) << trace;

  auto next = locked([&] { return dispatch(id, [](worker&) { return 42; }); });
  EXPECT_EQ(next, std::optional<int>(42));
  auto nothing = locked([&] { return dispatch(id, [](worker&) {}); });
  // An item without a result still answers a value, which lets the caller tell "ran" from "raised
  // or never ran".
  EXPECT_TRUE(nothing.has_value());
  EXPECT_TRUE(stop_stub_runtime(id));
}

TEST(Vey_capi, UnknownRuntimeTouchesNoQueue) {
  // Starting and stopping a real runtime gives an id that was once valid, a harder case than the
  // id 0 tried below.
  int id = start_stub_runtime();
  EXPECT_TRUE(stop_stub_runtime(id));
  std::atomic<bool> ran{false};
  locked([&] {
    EXPECT_EQ(get_state(id), nullptr);
    EXPECT_EQ(dispatch(id, [&](worker&) { ran = true; }), std::nullopt);
    EXPECT_FALSE(dispatch_async(id, [&](worker&) { ran = true; }));
    EXPECT_EQ(dispatch(0, [&](worker&) { ran = true; }), std::nullopt);
    // Stopping an unknown runtime reports false, and its close function is not run.
    EXPECT_FALSE(stop_worker(id, [&](worker&) { ran = true; }));
  });
  EXPECT_FALSE(ran);
}

// A worker ended by cancellation: what was queued behind it, and everything
// sent to it later, answers absent at once; its shutdown returns.
TEST(Vey_capi, DeadWorkerNeverHangsTheInterface) {
  int id = start_stub_runtime();
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  locked([&] {
    dispatch_async(id, [opened](worker&) {
      opened.wait();
      throw Cancelled();
    });
  });
  // The answer travels through a promise so that the test can wait for it with a limit; a direct
  // dispatch here would hang the test if the dead worker kept its callers waiting.
  std::promise<std::optional<int>> queued_reply;
  std::thread host([&] { queued_reply.set_value(locked([&] { return dispatch(id, [](worker&) { return 1; }); })); });
  std::this_thread::sleep_for(20ms);
  gate.set_value();
  auto reply = queued_reply.get_future();
  ASSERT_EQ(reply.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(reply.get(), std::nullopt);
  host.join();

  // Timing covers both requests to the dead worker and its shutdown, as neither may wait for a
  // thread that no longer serves the queue.
  auto t0 = Steady::now();
  std::atomic<bool> ran{false};
  locked([&] {
    EXPECT_EQ(dispatch(id, [&](worker&) { ran = true; }), std::nullopt);
    EXPECT_FALSE(dispatch_async(id, [&](worker&) { ran = true; }));
  });
  // The state stays registered after the worker has died, so it still has to be stopped once
  // before its id is forgotten.
  EXPECT_TRUE(stop_stub_runtime(id));
  EXPECT_LT(Steady::now() - t0, kPrompt);
  EXPECT_FALSE(ran);
  locked([&] { EXPECT_EQ(get_state(id), nullptr); });
}

TEST(Vey_capi, FailedStartForgetsTheRuntime) {
  struct Case {
    const char* name;
    std::function<void(launch&)> hook;
    std::string error;
  };
  // The start's error is the text given to fail, the message of an exception, or a fixed text for
  // a cancellation or a plain return. With two reports the first wins, so "second" is dropped.
  const Case cases[] = {
      {"reports", [](launch& l) { l.fail("Invalid config"); }, "Invalid config"},
      {"raises", [](launch&) { throw std::runtime_error("exploded"); }, "exploded"},
      {"cancelled", [](launch&) { throw Cancelled(); }, "cancelled"},
      {"returns", [](launch&) {}, "runtime start ended without a runtime"},
      {"reports once", [](launch& l) {
         l.fail("first");
         l.fail("second");
       }, "first"},
  };
  for (const auto& c : cases) {
    locked([&] {
      int id = alloc_state();
      auto started = start_worker(id, [&](launch& l) { c.hook(l); });
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error(), c.error) << c.name;
      // Checked under the same hold of the lock as the start: a failed start has already removed
      // its state, and the caller must not free or stop it.
      EXPECT_EQ(get_state(id), nullptr) << c.name;
    });
  }
}

TEST(Vey_capi, ShutdownWhateverCloseAndTheThreadDo) {
  struct Case {
    const char* name;
    std::function<void(worker&)> close;
    bool raise_after_loop;
  };
  const Case cases[] = {
      {"close returns", [](worker&) {}, false},
      {"close raises", [](worker&) { throw std::runtime_error("close failed"); }, false},
      {"thread fails after its loop", [](worker&) {}, true},
  };
  for (const auto& c : cases) {
    bool raise = c.raise_after_loop;
    int id = locked([&] {
      int id = alloc_state();
      // The flag is captured by value because this function goes on running on the worker's thread
      // after the locked block and its locals are gone.
      EXPECT_TRUE(start_worker(id, [raise](launch& l) {
        worker w;
        l.serve(w);
        // Reached only when serve returns, which is during the shutdown; the start was reported as
        // successful long before.
        if (raise) throw std::runtime_error("late failure");
      }));
      return id;
    });
    std::atomic<bool> closed{false};
    locked([&] {
      // The stop answers true and the state is forgotten in all three cases, so a failing close or
      // thread cannot leave a runtime behind.
      EXPECT_TRUE(stop_worker(id, [&](worker& w) {
        closed = true;
        c.close(w);
      })) << c.name;
      EXPECT_EQ(get_state(id), nullptr) << c.name;
    });
    EXPECT_TRUE(closed) << c.name;
  }
}

// At a shutdown's drain deadline: the running item's own stop is asked, the
// queued items are dropped through their cancel, the shutdown steps stay.
TEST(Vey_capi, DrainDeadlineStopsTheRunningItemAndDropsTheQueue) {
  // No worker thread is started: the test drives the queue itself, which makes the order of the
  // callbacks exact.
  state st;
  std::stop_token running = st.begin_item();
  std::vector<std::string> seen;
  auto note = [&](std::string what) { return [&seen, what] { seen.push_back(what); }; };
  std::vector<work_item> items;
  // Item a has both an abandon and a cancel callback, and only its cancel runs. Item b has no
  // cancel, so its abandon runs instead.
  items.emplace_back([](worker&) {}, note("abandon a"), note("cancel a"));
  items.emplace_back([](worker&) {}, note("abandon b"));
  items.push_back(work_item::shutdown_step([&](worker&) { seen.push_back("close ran"); }, note("close abandoned")));
  items.push_back(work_item::shutdown_sentinel());
  st.push(std::move(items));
  // Drops a and b but keeps the step and the sentinel, because the worker still needs them to
  // close and leave its loop.
  st.cancel_running_and_queued();
  EXPECT_TRUE(running.stop_requested());
  EXPECT_EQ(seen, (std::vector<std::string>{"cancel a", "abandon b"}));
  worker w;
  // The first pop now yields the shutdown step, as nothing is left in front of it, and running it
  // records "close ran".
  st.pop().run(w);
  EXPECT_TRUE(st.pop().is_shutdown_sentinel());
  EXPECT_EQ(seen.back(), "close ran");
  EXPECT_FALSE(st.begin_item().stop_requested());  // the next item has a stop of its own
}

TEST(Vey_capi, RuntimesAndSubscriptionsShareOneCounter) {
  // The exact steps of one need nobody else to draw an id in between, so the whole sequence runs
  // under one hold. If first is 7, the runtime is 8 and second is 9, and after the runtime is
  // freed the next id is still above 9.
  locked([&] {
    int first = do_event_subscribe(0);
    int runtime = alloc_state();
    int second = do_event_subscribe(runtime);
    EXPECT_EQ(runtime, first + 1);
    EXPECT_EQ(second, first + 2);
    free_state(runtime);
    int again = alloc_state();
    EXPECT_GT(again, second);  // ids are never reused
    free_state(again);
  });
}

}  // namespace
}  // namespace vey::Vey_capi
