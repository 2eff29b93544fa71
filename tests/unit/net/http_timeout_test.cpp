// Http_timeout against a raw TCP peer.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "unit/providers/fake_server.hpp"
#include "platform/fiber.hpp"
#include "net/http_timeout.hpp"

namespace vey::Http_timeout {
namespace {

using test::Raw_peer;
using Clock = std::chrono::steady_clock;

// It has no Content-Length, so the body ends where the peer closes the connection.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello";

// Without a clock, request_with_timeout fails before it does anything useful; NeedsAClock below
// shows the error.
class Http_timeout_test : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(); }
};

TEST_F(Http_timeout_test, WritesTheRequestByteForByte) {
  struct Case {
    std::string_view method, path;
    header_list headers;
    std::string_view body;
    std::string_view want;
  };
  // The order is fixed: Host, the caller's headers, a Content-Length if one is added, then
  // Connection: close. A request without a body gets no length. The length counts bytes, not
  // characters: the last body is a single letter in UTF-8 and is announced as 2.
  const Case cases[] = {
      {"GET", "/page", {{"Accept", "application/json"}}, "",
       "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\nConnection: close\r\n\r\n"},
      {"GET", "/", {}, "", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      // A body gets its length unless the caller gave one, in any spelling.
      {"POST", "/mcp", {{"Content-Type", "application/json"}}, "{\"id\":1}",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 8\r\n"
       "Connection: close\r\n\r\n{\"id\":1}"},
      {"POST", "/hook", {{"content-length", "8"}}, "{\"id\":1}",
       "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 8\r\nConnection: close\r\n\r\n{\"id\":1}"},
      {"POST", "/u", {}, "\xC3\xA9",
       "POST /u HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n\xC3\xA9"},
  };
  for (const auto& c : cases) {
    Raw_peer peer{std::string(kOk)};
    auto got = request_with_timeout(5.0, "127.0.0.1", peer.port(), false, c.method, c.path, c.headers, c.body);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(peer.received(), c.want);
    EXPECT_EQ(*got, (response{200, "Content-Type: text/plain\n", "hello"}));
  }
}

// Unlike get_with_timeout, this call does not decode the body by its framing; it splits the head
// from the rest and hands on what follows.
TEST_F(Http_timeout_test, ReadsTheResponseAsReceived) {
  struct Case {
    std::string_view reply;
    response want;
  };
  // A status that is missing or no number becomes 0 and is not an error. Lines may end in a bare
  // LF, and a line of only blanks ends the headers: in the third row the body starts right after "
  // \t", so the later empty line belongs to the body.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nA: 1\r\nB:2\r\n\r\nx", {404, "A: 1\nB:2\n", "x"}},
      {"HTTP/1.1\r\n\r\n", {0, "", ""}},
      {"HTTP/1.1 200\t OK\nA: 1\n \t\nbody\r\n\r\nmore", {200, "A: 1\n", "body\r\n\r\nmore"}},
      {"HTTP/1.1 abc\r\n\r\n", {0, "", ""}},
      // Chunked coding stays in the body.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {200, "Transfer-Encoding: chunked\n", "3\r\nabc\r\n0\r\n\r\n"}},
  };
  for (const auto& c : cases) {
    Raw_peer peer{std::string(c.reply)};
    auto got = request_with_timeout(5.0, "127.0.0.1", peer.port(), false, "GET", "/", {});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want) << c.reply;
  }
}

TEST_F(Http_timeout_test, ConnectionClosedInsideTheHeadersFails) {
  // One peer closes without a byte, the other after whole header lines but before the empty line;
  // neither may pass for a response with few headers.
  for (std::string_view reply : {"", "HTTP/1.1 200 OK\r\nA: 1\r\n"}) {
    Raw_peer peer{std::string(reply)};
    auto got = request_with_timeout(5.0, "127.0.0.1", peer.port(), false, "GET", "/", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, failure::Kind::Failure) << got.error().message;
  }
}

TEST_F(Http_timeout_test, ResponseLimitOfOneRequest) {
  // 49 bytes of head and body: within a limit of 49, over one of 48.
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  ASSERT_EQ(reply.size(), 49u);
  for (std::size_t limit : {49u, 48u}) {
    Raw_peer peer{reply};
    // The limit is the last argument, after the headers and an empty body. It counts the bytes as
    // received, since the 10 bytes of the body alone would fit into 48.
    auto got = request_with_timeout(5.0, "127.0.0.1", peer.port(), false, "GET", "/", {}, {}, limit);
    if (limit == 49u) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->body, "0123456789");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), (failure{failure::Kind::Failure, "HTTP response exceeds 48 bytes"}));
    }
  }
}

// Line breaks in these values would let a caller's text add headers or a second request, so the
// call fails instead of escaping or dropping them.
TEST_F(Http_timeout_test, RefusesLineBreaksAndNulBeforeSending) {
  using namespace std::string_literals;
  struct Case {
    std::string_view host, method, path;
    header_list headers;
  };
  // Each row puts the character in another place: method, path, host, header name, header value.
  // The last one needs the s suffix, because a plain literal would be cut at its NUL and hold just
  // "a".
  const Case cases[] = {
      {"127.0.0.1", "GET\r\nX: 1", "/", {}},
      {"127.0.0.1", "GET", "/a\nb", {}},
      {"127.0.0.1\r", "GET", "/", {}},
      {"127.0.0.1", "GET", "/", {{"X-Bad\n", "v"}}},
      {"127.0.0.1", "GET", "/", {{"X-Bad", "v\r\nInjected: 1"}}},
      {"127.0.0.1", "GET", "/", {{"X-Nul", "a\0b"s}}},
  };
  for (const auto& c : cases) {
    // The peer would answer with a valid response, so a failure can come only from the check of
    // the arguments.
    Raw_peer peer{std::string(kOk)};
    auto got = request_with_timeout(5.0, c.host, peer.port(), false, c.method, c.path, c.headers, "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, failure::Kind::Failure);
    EXPECT_TRUE(got.error().message.starts_with("HTTP request refused: CR, LF or NUL in the "))
        << got.error().message;
  }
}

TEST_F(Http_timeout_test, DeadlinePassesWhileTheServerHoldsTheConnection) {
  // The head is complete and part of the body has come, yet a response without a length is whole
  // only at the close; what arrived is given up when the time runs out.
  Raw_peer peer{"HTTP/1.1 200 OK\r\n\r\npartial", /*hold_open=*/true};
  auto start = Clock::now();
  auto got = request_with_timeout(0.6, "127.0.0.1", peer.port(), false, "GET", "/", {});
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  // The limit of 0.6 seconds is rounded in the text only; the wait itself is checked against 550
  // ms below.
  EXPECT_EQ(got.error(), (failure{failure::Kind::Timed_out, "HTTP request timed out after 1s"}));
  EXPECT_GE(elapsed, std::chrono::milliseconds(550));
  EXPECT_LT(elapsed, std::chrono::seconds(20));  // a ceiling for a busy machine
}

// Calls raw_request directly, which takes no time limit, against a peer that does not close:
// cancelling the scope is what ends the read.
TEST_F(Http_timeout_test, StopRequestClosesTheConnection) {
  Raw_peer peer{"HTTP/1.1 200 OK\r\n\r\n", /*hold_open=*/true};
  auto start = Clock::now();
  bool cancelled = false;
  EXPECT_THROW(Scope::run([&](Scope& scope) {
                 scope.fork([&] {
                   try {
                     (void)raw_request("127.0.0.1", peer.port(), false, "GET", "/", {}, "");
                   } catch (const Cancelled&) {
                     // Records that the exception reached the request's own fiber, then passes it
                     // on; EXPECT_THROW alone would also be met by the one given to scope.fail.
                     cancelled = true;
                     throw;
                   }
                 });
                 // Leaves the request time to connect and send, so that the cancellation meets it
                 // while it waits for the answer.
                 sleep_for(scope.token(), std::chrono::milliseconds(200));
                 scope.fail(std::make_exception_ptr(Cancelled()));
               }),
               Cancelled);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(peer.received(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The ceiling includes the 200 ms of sleep above.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
}

// The connection is made before TLS is turned down, so a closed port reports its own Io error and
// not the missing TLS.
TEST_F(Http_timeout_test, HttpsFailsAfterConnecting) {
  Raw_peer peer{std::string(kOk)};
  auto got = request_with_timeout(5.0, "127.0.0.1", peer.port(), true, "GET", "/", {});
  EXPECT_EQ(got.error(), (failure{failure::Kind::Failure, "TLS in raw_request not yet supported"}));

  auto unreachable = request_with_timeout(5.0, "127.0.0.1", test::closed_port(), true, "GET", "/", {});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, failure::Kind::Io);
  EXPECT_NE(unreachable.error().message.find("Connection refused"), std::string::npos) << unreachable.error().message;
}

TEST_F(Http_timeout_test, ResolvesLiteralsUnchanged) {
  EXPECT_EQ(resolve_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(resolve_host("::1"), "::1");
  // The brackets belong to the URL notation, not to the address, and are taken off.
  EXPECT_EQ(resolve_host("[::1]"), "::1");
  auto local = resolve_host("localhost");
  ASSERT_TRUE(local.has_value());
  // Which of the two comes first depends on the system's resolver settings.
  EXPECT_TRUE(*local == "127.0.0.1" || *local == "::1") << *local;
  // The .invalid domain is reserved and has no hosts.
  EXPECT_FALSE(resolve_host("no-such-host.invalid").has_value());
}

// A plain TEST, because the fixture would set the clock whose absence is tested here.
TEST(Http_timeout, NeedsAClock) {
  reset_clock_for_tests();
  Raw_peer peer{std::string(kOk)};
  auto got = request_with_timeout(5.0, "127.0.0.1", peer.port(), false, "GET", "/", {});
  EXPECT_EQ(got.error(), (failure{failure::Kind::Failure, "Http_timeout clock not set"}));
  EXPECT_FALSE(get_clock().has_value());
  // Puts the clock back for tests that run later in the same process.
  set_clock();
  EXPECT_TRUE(get_clock().has_value());
}

TEST(Http_timeout, TimeoutMessageRoundsHalfToEven) {
  struct Case {
    double seconds;
    std::string_view want;
  };
  // Ties go to the even neighbour: 2.5 gives 2 but 3.5 gives 4, and 0.5 gives 0.
  const Case cases[] = {{15.0, "15"}, {2.5, "2"}, {3.5, "4"}, {0.5, "0"}, {0.6, "1"}, {60.0, "60"}};
  for (const auto& c : cases) {
    EXPECT_EQ(timed_out_message(c.seconds), fmt::format("HTTP request timed out after {}s", c.want));
  }
}

TEST(Http_timeout, Dechunk) {
  struct Case {
    std::string_view body;
    std::optional<std::string> want;
  };
  // Sizes are hexadecimal (A is 10), bare LF is accepted, and extensions and trailers are dropped.
  // In the row with size 5, the five bytes taken are "abc" and its CRLF, which leaves "0" where a
  // line break is due. "abcX0" fails in the same way at the X.
  const Case cases[] = {
      {"3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"3;name=v\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "abc0123456789"},
      {"3\nabc\n0\n", "abc"},
      {"0\r\n\r\n", ""},
      {"3\r\nabc\r\n", std::nullopt},     // no last chunk
      {"5\r\nabc\r\n0\r\n", std::nullopt},  // shorter than announced
      {"zz\r\nabc\r\n0\r\n", std::nullopt},
      {"3\r\nabcX0\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = dechunk(c.body, 100);
    if (c.want) {
      // Compares the result itself, so a missing value is reported as a mismatch and is not
      // dereferenced.
      EXPECT_EQ(got, *c.want) << c.body;
    } else {
      EXPECT_FALSE(got.has_value()) << c.body;
    }
  }
  // The limit counts decoded bytes and is inclusive: 3 + 3 = 6 is over 5, while 3 + 2 = 5 fits
  // although the encoded text is longer.
  EXPECT_FALSE(dechunk("3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5).has_value());
  EXPECT_EQ(dechunk("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 5), "abcde");
}

// The last coding of the last Transfer-Encoding header decides, in any case.
TEST(Http_timeout, IsChunked) {
  // The space after the colon is optional and lines may end in LF or CRLF. The header name has to
  // match whole, so the X- variant does not count.
  const std::pair<std::string_view, bool> cases[] = {
      {"Content-Type: text/plain\n", false},
      {"Transfer-Encoding: chunked\n", true},
      {"transfer-encoding:CHUNKED\r\n", true},
      {"Transfer-Encoding: gzip, chunked\n", true},
      {"Transfer-Encoding: chunked, gzip\n", false},
      {"Transfer-Encoding: chunked\nTransfer-Encoding: identity\n", false},
      {"X-Transfer-Encoding: chunked\n", false},
  };
  for (const auto& [headers, want] : cases) EXPECT_EQ(is_chunked(headers), want) << headers;
}

}  // namespace
}  // namespace vey::Http_timeout
