/*
 * Checks the small pieces of the C interface one by one: the table of host handlers, the wrapper
 * that turns exceptions into fallback values, ownership of returned texts, and the adapters
 * between C pointers and optional values. Handlers and the request timeout are process-wide, so
 * the tests put back or clear what they set. One test holds the interface lock on purpose to show
 * which functions work without it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffi/vey_capi_stream.hpp"
#include "ffi_test_util.hpp"
#include "providers/http_client.hpp"

namespace vey::Vey_capi {
namespace {

using namespace testing;

struct Call {
  int id;
  std::string request;
};
std::vector<Call> g_calls;

// The reply lives in a static string, so the returned pointer holds only until the next call; the
// caller must copy it before then.
const char* recording_handler(int id, const char* request) {
  g_calls.push_back({id, request});
  static std::string reply;
  reply = "reply of " + std::to_string(id);
  return reply.c_str();
}

const char* null_handler(int, const char*) { return nullptr; }

TEST(Vey_capi, HostHandlerTableBounds) {
  struct Case {
    int index;
    bool stored;
  };
  // Valid slots run from 0 to 255. 256 and -1 are the nearest indices outside, and the INT limits
  // catch any arithmetic done before the range check.
  const Case cases[] = {{0, true}, {255, true}, {256, false}, {-1, false}, {INT_MAX, false}, {INT_MIN, false}};
  for (const auto& c : cases) {
    g_calls.clear();
    vey_store_python_handler(c.index, recording_handler);
    std::string reply = invoke_python_handler(c.index, "{\"x\":1}");
    if (c.stored) {
      EXPECT_EQ(reply, "reply of " + std::to_string(c.index));
      ASSERT_EQ(g_calls.size(), 1u);
      EXPECT_EQ(g_calls[0].id, c.index);
      EXPECT_EQ(g_calls[0].request, "{\"x\":1}");
    } else {
      EXPECT_EQ(reply, "") << c.index;
      EXPECT_TRUE(g_calls.empty()) << c.index;
    }
    // Storing null clears the slot, so invoking it gives an empty reply again. For the indices out
    // of range this store is ignored like the first one.
    vey_store_python_handler(c.index, nullptr);
    EXPECT_EQ(invoke_python_handler(c.index, "{}"), "");
  }
  vey_store_python_handler(3, null_handler);
  EXPECT_EQ(invoke_python_handler(3, "{}"), "");
  vey_store_python_handler(3, nullptr);
}

// The handler's buffer is overwritten after the call; a reply that still pointed into it would
// read "changed" instead of "42".
TEST(Vey_capi, HostReplyIsCopied) {
  static char buffer[16];
  std::strcpy(buffer, "42");
  vey_store_python_handler(4, [](int, const char*) -> const char* { return buffer; });
  std::string reply = invoke_python_handler(4, "{}");
  std::strcpy(buffer, "changed");
  EXPECT_EQ(reply, "42");
  vey_store_python_handler(4, nullptr);
}

TEST(Vey_capi, GuardContainsEveryFailure) {
  struct Case {
    const char* name;
    std::function<int()> body;
  };
  // The last entry throws a plain int, which a handler for std::exception alone would let escape
  // across the C boundary.
  const Case cases[] = {
      {"std exception", []() -> int { throw std::runtime_error("boom"); }},
      {"cancelled", []() -> int { throw Cancelled(); }},
      {"stream cancelled", []() -> int { throw Stream_cancelled(); }},
      {"not an exception class", []() -> int { throw 7; }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c_entry("test", -1, c.body), -1) << c.name;
    // The body throws before c_text is reached, so the null comes from the fallback and no text is
    // allocated.
    EXPECT_EQ(c_entry<char*>("test", nullptr, [&] { return c.body() ? c_text("x") : nullptr; }), nullptr) << c.name;
    c_entry("test", [&] { c.body(); });
  }
  EXPECT_EQ(c_entry("test", -1, [] { return 5; }), 5);
}

// The functions that take no lock answer while another thread holds it.
TEST(Vey_capi, LockFreeFunctionsDoNotWaitForTheLock) {
  vey_stream* stream = stream_create(1);
  // Declared outside the locked block because the future of std::async waits in its destructor. If
  // the task did block on the lock, leaving the block would release it first, and the test would
  // fail instead of hanging.
  std::future<void> done;
  {
    std::lock_guard held(interface_lock());
    done = std::async(std::launch::async, [stream] {
      vey_result_free(nullptr);
      vey_store_python_handler(9, recording_handler);
      vey_store_python_handler(9, nullptr);
      vey_cancel_stream();
      EXPECT_EQ(vey_stream_poll(stream, 0), nullptr);
      vey_stream_cancel(stream);
      // The cancel turns the empty answer of the poll above into the finished marker, though no
      // run ever wrote to this stream.
      EXPECT_EQ(vey_stream_poll(stream, 0), VEY_STREAM_FINISHED);
      EXPECT_EQ(vey_stream_take_final(stream), nullptr);
      vey_stream_free(stream);
    });
    EXPECT_EQ(done.wait_for(kPrompt), std::future_status::ready);
  }
  done.get();
}

TEST(Vey_capi, TextsAreTheCallers) {
  char* a = vey_version();
  char* b = vey_version();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two calls give two separate allocations, so each must be released and freeing one leaves the
  // other intact.
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, "0.9.1-beta.20260811");
  EXPECT_TRUE(started());
  vey_result_free(a);
  vey_result_free(b);
  char* empty = c_text("");
  // Empty text is still an allocated string; null stays reserved for having no text.
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  vey_result_free(empty);
}

TEST(Vey_capi, RequestTimeoutIsProcessWide) {
  EXPECT_EQ(vey_set_request_timeout(12.5), 0);
  EXPECT_EQ(Http_client::request_timeout(), 12.5);
  // Replaces 12.5 so that tests later in the same process do not run with it.
  EXPECT_EQ(vey_set_request_timeout(60.0), 0);
}

TEST(Vey_capi, EventSubscribeAnswersConsecutiveIds) {
  vey_runtime* handle = make_runtime_handle(123456);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(runtime_id(handle), 123456);
  EXPECT_EQ(runtime_id(nullptr), 0);
  int first = vey_event_subscribe(handle);
  // A null handle reads as runtime 0 and still gets an id, the one right after the first.
  int second = vey_event_subscribe(nullptr);
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  free_runtime_handle(handle);
  free_runtime_handle(nullptr);
}

TEST(Vey_capi, NoResponseAdapter) {
  EXPECT_EQ(or_no_response(std::nullopt), no_response_reply);
  EXPECT_EQ(or_no_response(std::string(R"({"status": "ok"})")), R"({"status": "ok"})");
  EXPECT_EQ(text_arg(nullptr), std::nullopt);
  EXPECT_EQ(text_arg("x"), std::optional<std::string>("x"));
}

}  // namespace
}  // namespace vey::Vey_capi
