/*
 * Exercises the streams through which a run hands chunks and one final text to a polling host, and
 * the older callback route for blocking streams. A vey_stream is the host's side; a stream_run
 * made from it is the run's share, and both must be gone before the stream is. Chunks come out in
 * the order they were dispatched, followed by the finished marker, and the final text is fetched
 * separately. Most checks turn on how the run ends: by a finish call, by a cancel, or by its share
 * being destroyed without either.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ffi/vey_capi_stream.hpp"
#include "ffi_test_util.hpp"

namespace vey::Vey_capi {
namespace {

using namespace testing;

// What a poll answered, as a value (chunk texts are released).
std::optional<std::string> poll_once(vey_stream* stream, int timeout_ms) {
  char* chunk = vey_stream_poll(stream, timeout_ms);
  // Three answers are told apart. Null means nothing arrived in time, and the marker is recognised
  // by its address, so it is compared before the pointer is read as text and is not released. Only
  // a real chunk belongs to the caller, who copies it before freeing it.
  if (chunk == nullptr) return std::nullopt;
  if (chunk == VEY_STREAM_FINISHED) return "<finished>";
  std::string text(chunk);
  vey_result_free(chunk);
  return text;
}

std::optional<std::string> take_final(vey_stream* stream) {
  char* text = vey_stream_take_final(stream);
  if (!text) return std::nullopt;
  std::string copy(text);
  vey_result_free(text);
  return copy;
}

// Owns the host's side of one stream, so a test that ends early on a failed assertion still
// releases it.
struct Stream {
  vey_stream* handle = stream_create(1);
  ~Stream() { vey_stream_free(handle); }
};

TEST(Vey_capi, StreamPollWhileRunning) {
  Stream s;
  auto t0 = Steady::now();
  EXPECT_EQ(poll_once(s.handle, 0), std::nullopt);
  // A negative timeout acts like zero: the poll answers at once instead of waiting without end.
  EXPECT_EQ(poll_once(s.handle, -5), std::nullopt);
  EXPECT_LT(Steady::now() - t0, kPrompt);

  t0 = Steady::now();
  EXPECT_EQ(poll_once(s.handle, 30), std::nullopt);
  // The bound sits 5 ms under the 30 ms asked for, which leaves room for timer granularity while
  // still proving that the poll waited.
  EXPECT_GE(Steady::now() - t0, 25ms);

  // The init-capture makes the run's share on this thread, before the new thread starts. The share
  // then lives in the thread's callable and is gone once the thread has been joined.
  std::thread run([run = stream_run(s.handle)] {
    std::this_thread::sleep_for(30ms);
    dispatch_chunk_to_c_with_handle(run.handle(), R"({"chunk":1})");
  });
  t0 = Steady::now();
  // The timeout is a minute but the answer must come within kPrompt, so the arriving chunk itself
  // has to wake the waiting poll.
  EXPECT_EQ(poll_once(s.handle, 60'000), R"({"chunk":1})");
  EXPECT_LT(Steady::now() - t0, kPrompt);
  run.join();  // the run's share ends unfinished
  EXPECT_EQ(stream_cancel_state(s.handle), STREAM_FAILED);
}

TEST(Vey_capi, StreamAfterTheRun) {
  struct Case {
    const char* name;
    bool error;
    std::optional<std::string> final_text;
    int state;
  };
  const Case cases[] = {
      {"done", false, "{\"status\": \"ok\"}", STREAM_DONE},
      {"failed", true, "{\"error\": \"Invalid runtime handle\"}", STREAM_FAILED},
      {"no final text", false, std::nullopt, STREAM_DONE},
  };
  for (const auto& c : cases) {
    Stream s;
    // Asking for the final text before the run has finished answers null and does not use up the
    // text that comes later.
    EXPECT_EQ(take_final(s.handle), std::nullopt) << c.name;
    {
      stream_run run(s.handle);
      for (const char* chunk : {"a", "b", "c"}) dispatch_chunk_to_c_with_handle(run.handle(), chunk);
      if (c.final_text)
        stream_finish_to_c(run.handle(), *c.final_text, c.error);
      else
        stream_finish_to_c(run.handle(), std::nullopt, c.error);
    }
    // The share was destroyed at the end of the block above. After a finish call that must leave
    // the recorded state alone, whereas without one the state would become STREAM_FAILED.
    EXPECT_EQ(stream_cancel_state(s.handle), c.state) << c.name;
    std::vector<std::string> polled;
    // Six polls for three chunks: the last three show that the marker repeats on each further poll
    // and is not consumed like a chunk.
    for (int i = 0; i < 6; ++i) polled.push_back(poll_once(s.handle, 1000).value_or("<null>"));
    EXPECT_EQ(polled, (std::vector<std::string>{"a", "b", "c", "<finished>", "<finished>", "<finished>"})) << c.name;
    EXPECT_EQ(take_final(s.handle), c.final_text) << c.name;
    // The final text is handed over once; a second request finds nothing, even though the first
    // one succeeded.
    EXPECT_EQ(take_final(s.handle), std::nullopt) << c.name;
  }
}

TEST(Vey_capi, StreamCancel) {
  Stream s;
  stream_run run(s.handle);
  dispatch_chunk_to_c_with_handle(run.handle(), "before");
  vey_stream_cancel(s.handle);
  EXPECT_EQ(stream_cancel_state(s.handle), STREAM_CANCELLING);
  // The queued chunk first, then the marker although the run has not ended.
  EXPECT_EQ(poll_once(s.handle, 0), "before");
  EXPECT_EQ(poll_once(s.handle, 0), "<finished>");
  EXPECT_EQ(take_final(s.handle), std::nullopt);
  // A finish is still accepted after the cancel, and its text becomes available although the host
  // has already seen the marker.
  stream_finish_to_c(run.handle(), R"({"status": "cancelled", "chunks": []})", false);
  EXPECT_EQ(stream_cancel_state(s.handle), STREAM_DONE);
  EXPECT_EQ(take_final(s.handle), R"({"status": "cancelled", "chunks": []})");
  vey_stream_cancel(s.handle);
  // A cancel after the end moves the state from STREAM_DONE back to STREAM_CANCELLING, but polls
  // still answer the marker.
  EXPECT_EQ(stream_cancel_state(s.handle), STREAM_CANCELLING);
  EXPECT_EQ(poll_once(s.handle, 0), "<finished>");
}

// The host releases the handle while the run still writes into it (after a
// cancel, or simply before the end): the run's share keeps it alive.
TEST(Vey_capi, StreamFreedWhileTheRunWrites) {
  for (bool cancel_first : {true, false}) {
    vey_stream* handle = stream_create(1);
    // Held by pointer so that the share can be moved into the thread and its emptied shell
    // destroyed at a chosen moment. Destroying that shell while the thread writes must not end the
    // run.
    auto share = std::make_unique<stream_run>(handle);
    dispatch_chunk_to_c_with_handle(handle, "never polled");
    if (cancel_first) vey_stream_cancel(handle);
    vey_stream_free(handle);
    std::thread run([run = std::move(*share)] {
      for (int i = 0; i < 100; ++i) dispatch_chunk_to_c_with_handle(run.handle(), "late chunk");
      // Nobody can read the result any more: the run is asked to stop.
      EXPECT_EQ(stream_cancel_state(run.handle()), STREAM_CANCELLING);
      stream_finish_to_c(run.handle(), "late final", false);
    });
    share.reset();
    run.join();
  }
  // Freed after the finished marker, the run's share already gone.
  vey_stream* handle = stream_create(1);
  {
    stream_run run(handle);
    stream_finish_to_c(run.handle(), "final", false);
  }
  EXPECT_EQ(poll_once(handle, 0), "<finished>");
  vey_stream_free(handle);
}

TEST(Vey_capi, StreamOfARunThatNeverRan) {
  Stream s;
  { stream_run abandoned(s.handle); }
  // A share destroyed without a finish call ends the stream by itself: the state is failed, polls
  // answer the marker, and the final text is the standard no-response reply.
  EXPECT_EQ(stream_cancel_state(s.handle), STREAM_FAILED);
  EXPECT_EQ(poll_once(s.handle, 0), "<finished>");
  EXPECT_EQ(take_final(s.handle), std::string(no_response_reply));
}

TEST(Vey_capi, StreamOfADeadWorker) {
  int id = start_stub_runtime();
  Stream s;
  // The second item's callable owns the run's share. Dropping the item destroys the share, and
  // this is what ends the stream and wakes the poll below.
  locked([&] {
    dispatch_async(id, [](worker&) { throw Cancelled(); });
    // Queued behind the item that ends the worker: never runs.
    dispatch_async(id, [run = stream_run(s.handle)](worker&) { stream_finish_to_c(run.handle(), "ran", false); });
  });
  EXPECT_EQ(poll_once(s.handle, 60'000), "<finished>");
  EXPECT_EQ(take_final(s.handle), std::string(no_response_reply));
  EXPECT_TRUE(stop_stub_runtime(id));
}

TEST(Vey_capi, StreamNullHandles) {
  EXPECT_EQ(vey_stream_poll(nullptr, 0), nullptr);
  EXPECT_EQ(vey_stream_poll(nullptr, 100), nullptr);
  EXPECT_EQ(vey_stream_take_final(nullptr), nullptr);
  vey_stream_cancel(nullptr);
  vey_stream_free(nullptr);
  // With no stream to ask, the state reads as running, so a run without a handle is not told to
  // stop.
  EXPECT_EQ(stream_cancel_state(nullptr), STREAM_RUNNING);
  dispatch_chunk_to_c_with_handle(nullptr, "x");
  stream_finish_to_c(nullptr, "x", true);
}

struct Received {
  std::vector<std::string> chunks;
};

// The text is copied into a string during the call, so nothing depends on the chunk pointer
// afterwards.
void record_chunk(const char* chunk, void* user_data) { static_cast<Received*>(user_data)->chunks.emplace_back(chunk); }

TEST(Vey_capi, BlockingStreamCallback) {
  Received received;
  dispatch_chunk_to_c("before");  // no callback installed: nothing
  vey_cancel_stream();            // a stop asked while no blocking stream runs
  {
    blocking_stream installed(record_chunk, &received);
    // The stop asked before the installation does not carry over; each blocking_stream begins with
    // no stop requested.
    EXPECT_FALSE(stream_cancel_requested());
    // The chunks come from another thread than the one that installed the callback, so the
    // installation cannot be per thread.
    std::thread worker([] {
      dispatch_chunk_to_c("one");
      dispatch_chunk_to_c("two");
    });
    worker.join();
    vey_cancel_stream();
    EXPECT_TRUE(stream_cancel_requested());
  }
  dispatch_chunk_to_c("after");
  EXPECT_EQ(received.chunks, (std::vector<std::string>{"one", "two"}));
  {
    // The stop requested during the previous blocking stream is forgotten here too, and without a
    // callback chunks are dropped.
    blocking_stream without_callback(nullptr, nullptr);
    EXPECT_FALSE(stream_cancel_requested());
    dispatch_chunk_to_c("dropped");
  }
}

}  // namespace
}  // namespace vey::Vey_capi
