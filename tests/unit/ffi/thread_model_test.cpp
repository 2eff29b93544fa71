// Many host threads drive many runtimes the way the exported functions do:
// blocking and fire-and-forget requests under the interface lock, host
// callbacks on the workers, streams polled without the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/vey_capi_stream.hpp"
#include "ffi_test_util.hpp"
#include "platform/fiber.hpp"

namespace vey::Vey_capi {
namespace {

using namespace testing;

constexpr int kRuntimes = 4;
constexpr int kHostThreads = 8;
constexpr int kRequestsPerThread = 60;

// Per runtime: the order in which requests were queued (written under the
// interface lock) and the order in which they ran (written by the worker).
struct Runtime_log {
  std::vector<int> queued;
  std::mutex ran_mutex;
  std::vector<int> ran;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
};

const char* echo_handler(int, const char* request) {
  thread_local std::string reply;
  reply = request;
  return reply.c_str();
}

TEST(Vey_capi, ManyHostThreadsManyRuntimes) {
  store_python_handler(7, echo_handler);
  std::vector<int> ids;
  for (int r = 0; r < kRuntimes; ++r) ids.push_back(start_stub_runtime());
  std::vector<Runtime_log> logs(kRuntimes);

  // The work function of request `tag` on runtime r: checks that no other item
  // of r runs meanwhile, calls a host handler, and sometimes waits for threads
  // of its own.
  auto work = [&](int r, int tag) {
    return [&, r, tag](worker&) {
      auto& log = logs[r];
      if (log.running.fetch_add(1) != 0) log.overlapped = true;
      std::string echoed = invoke_python_handler(7, std::to_string(tag));
      if (tag % 5 == 0)
        Scope::run([](Scope& scope) {
          scope.fork([] { std::this_thread::yield(); });
        });
      {
        std::lock_guard lock(log.ran_mutex);
        log.ran.push_back(tag);
      }
      log.running.fetch_sub(1);
      return echoed;
    };
  };

  std::atomic<int> wrong_replies{0};
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHostThreads; ++h)
    hosts.emplace_back([&, h] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        int r = (h + i) % kRuntimes;
        int tag = h * 1000 + i;
        if (i % 4 == 3) {
          locked([&] {
            logs[r].queued.push_back(tag);
            dispatch_async(ids[r], [f = work(r, tag)](worker& w) mutable { f(w); });
          });
          continue;
        }
        auto reply = locked([&] {
          logs[r].queued.push_back(tag);
          return dispatch(ids[r], work(r, tag));
        });
        if (reply != std::to_string(tag)) ++wrong_replies;
      }
    });

  // Streams of every runtime, produced by their workers and polled by threads
  // that take no lock while the hosts above hold it.
  constexpr int kChunks = 40;
  std::vector<vey_stream*> streams;
  for (int r = 0; r < kRuntimes; ++r) {
    vey_stream* stream = stream_create(ids[r]);
    streams.push_back(stream);
    locked([&] {
      dispatch_async(ids[r], [run = stream_run(stream)](worker&) {
        for (int c = 0; c < kChunks; ++c) dispatch_chunk_to_c_with_handle(run.handle(), std::to_string(c));
        stream_finish_to_c(run.handle(), "final", false);
      });
    });
  }
  std::atomic<int> misordered_chunks{0};
  std::vector<std::thread> pollers;
  for (auto* stream : streams)
    pollers.emplace_back([&, stream] {
      int expected = 0;
      for (;;) {
        char* chunk = vey_stream_poll(stream, 50);
        if (chunk == VEY_STREAM_FINISHED) break;
        if (!chunk) continue;
        if (std::string(chunk) != std::to_string(expected++)) ++misordered_chunks;
        vey_result_free(chunk);
      }
      if (expected != kChunks) ++misordered_chunks;
      char* final_text = vey_stream_take_final(stream);
      if (!final_text || std::string(final_text) != "final") ++misordered_chunks;
      vey_result_free(final_text);
      vey_stream_free(stream);
    });

  for (auto& t : hosts) t.join();
  for (auto& t : pollers) t.join();
  for (int id : ids) EXPECT_TRUE(stop_stub_runtime(id));

  EXPECT_EQ(wrong_replies, 0);
  EXPECT_EQ(misordered_chunks, 0);
  int total = 0;
  for (auto& log : logs) {
    EXPECT_FALSE(log.overlapped);
    EXPECT_EQ(log.ran, log.queued);
    total += static_cast<int>(log.ran.size());
  }
  EXPECT_EQ(total, kHostThreads * kRequestsPerThread);
  store_python_handler(7, nullptr);
}

}  // namespace
}  // namespace vey::Vey_capi
