/*
 * Pins the text helpers behind the interface's error replies and its trace output on stderr.
 * Escaping is compared byte for byte, while whole error replies are parsed again, which shows that
 * a host's JSON reader gets the original message back. The trace test changes the process
 * environment and leaves the variable unset at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ffi/vey_capi.hpp"
#include "platform/json.hpp"

namespace vey::Vey_capi {
namespace {

TEST(Vey_capi, JsonEscape) {
  struct Case {
    std::string in, out;
  };
  // Control characters without a short form become four-digit escapes, while 0x7f and bytes that
  // are not valid UTF-8 pass through unchanged. The explicit length 5 keeps the text after the
  // embedded zero byte.
  const Case cases[] = {
      {"", ""},
      {"plain text / slash", "plain text / slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x01\x08\x0c\x1b\x1f", 5), "\\u0001\\u0008\\u000c\\u001b\\u001f"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xff\xfe bad utf-8", "\xff\xfe bad utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(Vey_capi, ErrorJsonReadsBack) {
  EXPECT_EQ(error_json("boom"), R"({"error": "boom"})");
  const std::string messages[] = {
      "",
      "Invoke failed: [\"Internal\",\"a \\\"quoted\\\" text\"]",
      "line one\nline two\r\n\ttabbed",
      std::string("controls \x01\x02\x1f and \x7f", 18),
      "unicode \xe2\x82\xac and slash /",
  };
  for (const auto& m : messages) {
    auto parsed = Json::parse(error_json(m));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->is_object());
    ASSERT_EQ(parsed->size(), 1u);
    const Json* error = parsed->find("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->as_string(), m);
  }
}

TEST(Vey_capi, NoResponseReply) {
  auto parsed = Json::parse(no_response_reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("error")->as_string(), "internal: no response from worker");
}

TEST(Vey_capi, TraceOnlyWhenDebugIsSet) {
  struct Case {
    const char* value;  // null: unset
    std::string written;
  };
  // Being set is what counts: an empty value turns the trace on as well.
  const Case cases[] = {{nullptr, ""}, {"", "[trace] line\n"}, {"1", "[trace] line\n"}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("VEY_FFI_DEBUG", c.value, 1);
    else
      unsetenv("VEY_FFI_DEBUG");
    testing::internal::CaptureStderr();
    fd_log("[trace] line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written) << (c.value ? c.value : "(unset)");
  }
  unsetenv("VEY_FFI_DEBUG");
}

}  // namespace
}  // namespace vey::Vey_capi
