/*
 * Checks the stack size of threads started through the library, and how Thread moves, joins and
 * reports a join it cannot do. The first test lowers the default stack size, then has each way of
 * starting work record the stack it ran on in one list under a mutex, and compares the entries at
 * the end. The second needs no such setup and follows single Thread objects.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fiber.hpp"
#include "unit/platform/default_stack.hpp"

namespace vey {
namespace {

using testing::stack_size_here;
using testing::with_default_stack;

TEST(Thread, EveryThreadOfTheLibraryHasItsOwnStackSize) {
  with_default_stack(std::size_t{1} << 20, [] {
    // The host's setting is in force for threads that ignore it.
    std::size_t plain = 0;
    std::thread([&] { plain = stack_size_here(); }).join();
    // Without this gap a thread on the default stack could pass the checks below unnoticed.
    ASSERT_LT(plain, thread_stack_bytes);

    std::mutex m;
    std::vector<std::pair<std::string, std::size_t>> seen;
    auto note = [&](std::string who) {
      std::lock_guard l(m);
      seen.emplace_back(std::move(who), stack_size_here());
    };
    Thread direct([&] { note("Thread"); });
    direct.join();
    Scope::run([&](Scope& s) {
      s.fork([&] { note("fork"); });
      s.fork_daemon([&] { note("fork_daemon"); });
      fork_promise(s, [&] { note("fork_promise"); }).await();
      // Job 0 waits for job 1, so that job 1 runs on a helper thread.
      std::condition_variable cv;
      bool second_done = false;
      auto jobs = fork_in_line(s, 2, 2, [&](std::size_t i) {
        std::unique_lock l(m);
        if (i == 0) return cv.wait_for(l, std::chrono::seconds(60), [&] { return second_done; });
        // note() locks m itself and the mutex is not recursive, so holding it here would deadlock.
        l.unlock();
        note("fork_in_line helper");
        l.lock();
        second_done = true;
        cv.notify_all();
        return true;
      });
      // True only if job 1 set second_done within the 60 seconds; a timeout makes job 0 return
      // false.
      EXPECT_TRUE(jobs.await(0));
      race([] { sleep_for(current_stop_token(), std::chrono::seconds(60)); }, [&] { note("race"); });
      (void)with_timeout_nowait(s, std::chrono::seconds(60), [&] { note("with_timeout_nowait"); });
    });
    ASSERT_EQ(seen.size(), 7u);
    for (const auto& [who, size] : seen) EXPECT_TRUE(testing::has_library_stack(size)) << who << ": " << size;
  });
}

TEST(Thread, JoinAndFailures) {
  Thread empty;
  EXPECT_FALSE(empty.joinable());
  EXPECT_THROW(empty.join(), std::system_error);
  int ran = 0;
  Thread t([&] { ++ran; });
  Thread moved = std::move(t);
  EXPECT_FALSE(t.joinable());
  ASSERT_TRUE(moved.joinable());
  moved.join();
  EXPECT_FALSE(moved.joinable());
  EXPECT_EQ(ran, 1);
  // Joining itself is refused rather than waited for.
  Thread self;
  std::exception_ptr refused;
  std::mutex m;
  std::unique_lock l(m);
  // m is held until the assignment is complete, so the new thread cannot read self while it is
  // still being written.
  self = Thread([&] {
    std::lock_guard wait(m);
    try {
      self.join();
    } catch (const std::system_error&) {
      refused = std::current_exception();
    }
  });
  l.unlock();
  self.join();
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace vey
