// Http_client's transport against the fake model server.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "fake_server.hpp"
#include "platform/fiber.hpp"
#include "providers/http_client.hpp"
#include "net/http_timeout.hpp"

namespace vey::Http_client {
namespace {

using test::Fake_server;
using Clock = std::chrono::steady_clock;

// The path stays "/" whatever the test asks for, because the path that goes on the wire comes from
// the request text: a test that builds its text for /v1/messages through this URL still expects
// the server to receive /v1/messages.
parsed_url local(int port, bool https = false, std::string host = "127.0.0.1") {
  return parsed_url{std::move(host), port, "/", https};
}

// The host is only text inside the request. The connection goes to the address in the parsed_url,
// so a test can name api.example.com and still reach the server on 127.0.0.1.
std::string request_for(std::string_view host, std::string_view path = "/raw",
                        std::string_view body = R"({"stream":true})") {
  return build_http_request(host, path, {{"x-api-key", "secret"}, {"anthropic-version", "2023-06-01"}}, body);
}

struct Streamed {
  int status = 0;
  std::string head;
  std::vector<std::string> lines;
};

// Reads every line of a streamed response.
std::expected<Streamed, Http_failure> stream_all(const parsed_url& url, std::string_view text) {
  // Filled by reference from inside the handler and dropped when the call fails. A test that needs
  // the lines read before a failure has to call do_request_streaming with its own handler.
  Streamed out;
  // The loop ends at the first empty optional, which next_line gives at the end of the body but
  // also on a cut connection or an idle timeout. The lines alone don't tell these apart, so the
  // returned result has to be checked as well.
  auto result = do_request_streaming(url, text, [&](int status, const std::string& head, Line_reader& lines) {
    out.status = status;
    out.head = head;
    while (auto line = lines.next_line()) out.lines.push_back(*line);
  });
  if (!result) return std::unexpected(result.error());
  return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The timeout and the clock are set through free functions and not per request, so they outlive a
// test. The fixture gives each test the same start, a clock and 10 seconds, and puts 60 seconds
// back afterwards.
class Http_transport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without an installed clock no timeout fires, as NoTimeoutBeforeAClockIsInstalled shows, and
    // the timeout tests would then wait for the server instead.
    set_clock();
    set_request_timeout(10.0);
  }
  // Runs even after a failed ASSERT has left the test body, so tests may change the timeout
  // without restoring it themselves.
  void TearDown() override { set_request_timeout(60.0); }
};

TEST_F(Http_transport, SendsExactlyTheRequestText) {
  Fake_server fake(R"({"responses": [{"json": {"ok": true}}]})");
  // The two escaped bytes are one character in UTF-8, which makes the body 9 characters but 10
  // bytes long. Comparing the full text shows that lengths are counted in bytes and that nothing
  // is re-encoded on the way.
  std::string text = request_for("api.example.com", "/v1/messages", "{\"a\":\"\xC3\xA9\"}");
  auto got = do_request(local(fake.port()), text);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(fake.request(1), text);
}

// Handles are kept across requests: what one request set must not reach the next.
TEST_F(Http_transport, EachRequestSendsOnlyItsOwnText) {
  Fake_server fake(R"({"responses": [{"json": {"ok": 1}}, {"json": {"ok": 2}}, {"json": {"ok": 3}}]})");
  // The texts differ in what they leave out: the second has neither the API key header nor the
  // version header of the first, and the third has an empty body. Anything left over from the
  // previous request would therefore show up as extra text.
  const std::string texts[] = {
      request_for("api.example.com", "/v1/messages", R"({"first":true})"),
      "POST /second HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}",
      request_for("other.example.com", "/third", ""),
  };
  for (const auto& text : texts) {
    auto got = do_request(local(fake.port()), text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
  }
  // The server numbers requests from 1 and the array starts at 0, so request 3 is compared with
  // texts[2].
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(fake.request(n), texts[n - 1]) << "request " << n;
}

TEST_F(Http_transport, SendsEveryRequestAsPost) {
  Fake_server fake(R"({"responses": [{"body": "x"}]})");
  // The text asks for GET and has no Content-Length. The server must see POST, the given headers
  // in their order, and an added Content-Length of 4 for "body" after them.
  auto got = do_request(local(fake.port()), "GET /x HTTP/1.1\r\nHost: h\r\nContent-Type: a/b\r\n\r\nbody");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(fake.request(1), "POST /x HTTP/1.1\r\nHost: h\r\nContent-Type: a/b\r\nContent-Length: 4\r\n\r\nbody");
}

TEST_F(Http_transport, WholeResponses) {
  struct Case {
    std::string_view name, scenario, want;
  };
  // The returned text is rebuilt rather than passed through: the reason is "OK" even for 404, and
  // whatever framing the server used is replaced by a Content-Length placed last. In the chunked
  // case "alpha\nbeta\n" is 6 + 5 bytes, hence 11.
  const Case cases[] = {
      {"length", R"({"responses": [{"json": {"id": 1}, "headers": [["X-Request-Id", "r1"]]}]})",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Request-Id: r1\r\nContent-Length: 8\r\n\r\n{\"id\":1}"},
      {"chunked", R"({"responses": [{"lines": ["alpha", "beta"], "content_type": "text/plain"}]})",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-cache\r\nContent-Length: 11\r\n\r\n"
       "alpha\nbeta\n"},
      {"close-delimited", R"({"responses": [{"body": "till close", "framing": "close"}]})",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 10\r\n\r\ntill close"},
      {"error status keeps reason OK", R"({"responses": [{"status": 404, "body": "gone"}]})",
       "HTTP/1.1 404 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\ngone"},
  };
  for (const auto& c : cases) {
    Fake_server fake(c.scenario);
    auto got = do_request(local(fake.port()), request_for("h"));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(Http_transport, StreamedLinesWithAnyFraming) {
  for (std::string_view framing : {"chunked", "length", "close"}) {
    // fmt reads doubled braces as literal ones, so "data: {{}}" reaches the server as "data: {}".
    // The single {} takes the framing.
    Fake_server fake(fmt::format(R"({{"responses": [{{"lines": ["event: a", "data: {{}}", "", "last\r"],
                                      "framing": "{}", "delay": 0.02}}]}})",
                                 framing));
    auto got = stream_all(local(fake.port()), request_for("h"));
    ASSERT_TRUE(got.has_value()) << framing << ": " << got.error().message;
    EXPECT_EQ(got->status, 200);
    // A line loses its line end and also a carriage return before it, so "last\r" arrives as
    // "last". The empty line is kept as an item of its own, because a blank line is what separates
    // events in an event stream.
    EXPECT_EQ(got->lines, (std::vector<std::string>{"event: a", "data: {}", "", "last"})) << framing;
    EXPECT_TRUE(got->head.starts_with("Content-Type: text/event-stream\r\n")) << got->head;
    // The head given to a handler starts at the first header, without the status line, and stops
    // before the final line end. Code that appends a header to it has to add the separator first.
    EXPECT_FALSE(got->head.ends_with("\r\n"));
  }
}

TEST_F(Http_transport, LastLineWithoutLineEnd) {
  Fake_server fake(R"({"responses": [{"events": [{"raw": "one\ntwo"}]}]})");
  auto got = stream_all(local(fake.port()), request_for("h"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // "two" has no newline after it, so it can be handed out only once the body has ended. Dropping
  // the unfinished rest at that point would lose the last line.
  EXPECT_EQ(got->lines, (std::vector<std::string>{"one", "two"}));
}

TEST_F(Http_transport, StreamedErrorStatusGivesItsFirstBodyLine) {
  Fake_server fake(R"({"responses": [{"status": 429, "body": "slow down\nsecond line"},
                                     {"status": 301, "body": ""}]})");
  // The failure message stops at the first newline, so "second line" is left out.
  EXPECT_EQ(stream_all(local(fake.port()), request_for("h")).error(),
            (Http_failure{Http_failure::Kind::Status, 429, "slow down"}));
  // A redirect is reported as a status failure and not followed. With an empty body the message is
  // empty too.
  EXPECT_EQ(stream_all(local(fake.port()), request_for("h")).error(),
            (Http_failure{Http_failure::Kind::Status, 301, ""}));
}

TEST_F(Http_transport, ReturningEarlyEndsTheExchange) {
  // The rest of the stream would take seconds to arrive.
  Fake_server fake(R"({"responses": [{"lines": ["first", "second"], "delay": 20}]})");
  auto start = Clock::now();
  std::string first;
  // The handler takes one line and returns, which counts as success. The 10 second bound below is
  // shorter than the 20 second gap between the lines, so a transfer that waited for "second" would
  // break it.
  auto result = do_request_streaming(local(fake.port()), request_for("h"),
                                     [&](int, const std::string&, Line_reader& lines) { first = *lines.next_line(); });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(first, "first");
  EXPECT_LT(seconds_since(start), 10.0);
}

// Descriptors without close-on-exec, as number and target.
std::set<std::pair<int, std::string>> inheritable_descriptors() {
  std::set<std::pair<int, std::string>> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    // An entry counts only if both lookups worked: fcntl gives -1 for a descriptor closed since
    // the listing, and passing ec keeps read_symlink from throwing. Keeping the target beside the
    // number makes a reused number visible when it now points elsewhere.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && !ec) found.emplace(fd, target.string());
  }
  return found;
}

// The kept handles and the connection of a request are close-on-exec, so a
// child started by fork and exec holds none of them: checked during a stream
// (its connection open) with a second request made inside it, and after both.
TEST_F(Http_transport, KeptHandlesAndConnectionsAreCloseOnExec) {
  // Handles kept from earlier tests in the same process could already hold descriptors, which
  // would then be part of the baseline and hide a difference.
  release_idle_transfers();
  Fake_server fake(R"({"responses": [{"lines": ["a", "b"], "delay": 0.05}, {"json": {}}, {"json": {}}]})");
  // Taken after the server has started, so descriptors that belong to the server at this point are
  // in both sets and cancel out.
  const auto before = inheritable_descriptors();
  std::set<std::pair<int, std::string>> during;
  auto streamed = do_request_streaming(local(fake.port()), request_for("h"), [&](int, const std::string&, Line_reader& lines) {
    (void)lines.next_line();
    // The outer exchange has had its first line and is not finished, so this request can't use its
    // connection. Both are in play before the descriptors are listed.
    EXPECT_TRUE(do_request(local(fake.port()), request_for("h")).has_value());
    during = inheritable_descriptors();
  });
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
  EXPECT_EQ(during, before);
  EXPECT_TRUE(do_request(local(fake.port()), request_for("h")).has_value());
  EXPECT_EQ(inheritable_descriptors(), before);
}

// Servers that end head lines with a bare LF, or send no reason phrase.
TEST_F(Http_transport, StatusLinesAsServersWriteThem) {
  struct Case {
    std::string_view name, reply;
    int status;
  };
  const Case cases[] = {
      {"no reason, LF", "HTTP/1.1 200\nContent-Type: text/plain\n\nhello\n", 200},
      {"no reason, CR LF", "HTTP/1.1 200\r\nContent-Type: text/plain\r\n\r\nhello\n", 200},
      {"reason, LF", "HTTP/1.1 201 Created\nContent-Type: text/plain\n\nhello\n", 201},
  };
  for (const auto& c : cases) {
    {
      // Each call gets its own peer, and the inner block ends the first one before the second is
      // created.
      test::Raw_peer peer{std::string(c.reply)};
      auto whole = do_request(local(peer.port()), request_for("h"));
      ASSERT_TRUE(whole.has_value()) << c.name << ": " << whole.error().message;
      // The two kinds of line end give the same text, and "Created" is replaced, so the third case
      // yields "HTTP/1.1 201 OK". The replies state no length; the 6 is counted from "hello\n".
      EXPECT_EQ(*whole, fmt::format("HTTP/1.1 {} OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nhello\n",
                                    c.status))
          << c.name;
    }
    test::Raw_peer peer{std::string(c.reply)};
    auto streamed = stream_all(local(peer.port()), request_for("h"));
    ASSERT_TRUE(streamed.has_value()) << c.name << ": " << streamed.error().message;
    EXPECT_EQ(streamed->status, c.status) << c.name;
    EXPECT_EQ(streamed->lines, std::vector<std::string>{"hello"}) << c.name;
  }
}

TEST_F(Http_transport, CutOffBodies) {
  Fake_server fake(R"({"responses": [{"lines": ["a", "b", "c"], "framing": "length", "cut_after": 2},
                                     {"lines": ["a", "b", "c"], "framing": "chunked", "cut_after": 2},
                                     {"body": "0123456789", "framing": "length", "cut_after": 0}]})");
  // For a streamed response a body that breaks off looks like a normal end: the two complete lines
  // arrive and the call succeeds, with either framing. A caller who must know whether the stream
  // was complete has to see that from the lines themselves.
  for (int i = 0; i < 2; ++i) {
    auto got = stream_all(local(fake.port()), request_for("h"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->lines, (std::vector<std::string>{"a", "b"}));
  }
  // A whole response is stricter than a stream: the missing bytes of the announced length make it
  // a network failure.
  auto whole = do_request(local(fake.port()), request_for("h"));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().kind, Http_failure::Kind::Network) << whole.error().message;
}

TEST_F(Http_transport, ConnectionRefusedIsANetworkFailure) {
  auto url = local(test::closed_port());
  auto whole = do_request(url, request_for("h"));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().kind, Http_failure::Kind::Network) << whole.error().message;
  auto streamed = stream_all(url, request_for("h"));
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().kind, Http_failure::Kind::Network) << streamed.error().message;
}

TEST_F(Http_transport, RequestTimeout) {
  set_request_timeout(0.6);
  // The first reply never starts and the second stops after its headers, so the limit is shown to
  // cover the body as well as the wait for the head.
  Fake_server fake(R"({"responses": [{"hang": true}, {"body": "x", "pause_after_headers": 5}]})");
  for (int i = 0; i < 2; ++i) {
    auto start = Clock::now();
    auto got = do_request(local(fake.port()), request_for("h"));
    // The message rounds 0.6 to "1s", but the wait itself is not rounded up to match. The elapsed
    // time may start from 0.55, which leaves a little slack, and must stay under the 5 second
    // pause.
    EXPECT_EQ(got.error(), (Http_failure{Http_failure::Kind::Timed_out, 0, "HTTP request timed out after 1s"}));
    EXPECT_GE(seconds_since(start), 0.55);
    EXPECT_LT(seconds_since(start), 4.0);
  }
}

TEST_F(Http_transport, NonPositiveOrNanTimeoutFailsAtOnce) {
  Fake_server fake(R"({"default": {"body": "x", "pause_before_headers": 3}})");
  // NaN compares false with every number, so a check such as t <= 0 would let it through; that is
  // why it is tested beside zero and -1. The server would answer after 3 seconds, and the 2 second
  // bound shows that nobody waited for it.
  for (double t : {0.0, -1.0, std::nan("")}) {
    set_request_timeout(t);
    auto start = Clock::now();
    auto got = do_request(local(fake.port()), request_for("h"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Http_failure::Kind::Timed_out) << t;
    EXPECT_LT(seconds_since(start), 2.0);
  }
  set_request_timeout(1e300);  // never fires, and overflows nothing
  Fake_server quick(R"({"responses": [{"body": "x"}]})");
  EXPECT_TRUE(do_request(local(quick.port()), request_for("h")).has_value());
}

TEST_F(Http_transport, IdleTimeoutWindows) {
  // A pause longer than two windows covers at least one whole window wherever it begins, so the
  // cases with 2.5 and 3.5 seconds must time out. The 8 lines take at least 7 * 0.3 = 2.1 seconds,
  // longer than one window, so their success shows that the limit applies to inactivity and not to
  // the total time.
  struct Case {
    std::string_view name, response;
    bool times_out;
  };
  // Window of 1s: activity in every window keeps the stream alive.
  const Case cases[] = {
      {"a line every third of a window", R"({"lines": ["1", "2", "3", "4", "5", "6", "7", "8"], "delay": 0.3})", false},
      {"a pause of more than two windows", R"({"lines": ["1", "2"], "delay": 3.5})", true},
      {"no first line within the first window", R"({"lines": ["1"], "pause_after_headers": 2.5})", true},
      {"no head within the first window", R"({"lines": ["1"], "pause_before_headers": 2.5})", true},
  };
  set_request_timeout(1.0);
  for (const auto& c : cases) {
    Fake_server fake(fmt::format(R"({{"responses": [{}]}})", c.response));
    auto start = Clock::now();
    auto got = stream_all(local(fake.port()), request_for("h"));
    if (c.times_out) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(),
                (Http_failure{Http_failure::Kind::Timed_out, 0, "HTTP stream timed out after 1s of inactivity"}))
          << c.name;
      // Below the 3.5 second pause, so in that case the failure has to come before the second line
      // could arrive.
      EXPECT_LT(seconds_since(start), 3.3) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->lines.size(), 8u) << c.name;
    }
  }
}

TEST_F(Http_transport, IdleTimeoutEndsTheLinesThenFails) {
  set_request_timeout(1.0);
  Fake_server fake(R"({"responses": [{"lines": ["1", "2"], "delay": 3}]})");
  // Lives outside the handler, so what was read is still there after the call has failed.
  std::vector<std::optional<std::string>> seen;
  auto result = do_request_streaming(local(fake.port()), request_for("h"), [&](int, const std::string&, Line_reader& lines) {
    seen.push_back(lines.next_line());
    seen.push_back(lines.next_line());
    // Asking again after the timeout gives an empty optional once more instead of blocking or
    // throwing. The handler returns normally, and the failure appears in the result of the call.
    seen.push_back(lines.next_line());
  });
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"1", std::nullopt, std::nullopt}));
  EXPECT_EQ(result.error().kind, Http_failure::Kind::Timed_out);
}

TEST_F(Http_transport, NoTimeoutBeforeAClockIsInstalled) {
  Http_timeout::reset_clock_for_tests();
  // The pause of 1 second is five times this limit, so the reply could not get through if the
  // limit were in force.
  set_request_timeout(0.2);
  Fake_server fake(R"({"responses": [{"body": "late", "pause_before_headers": 1}]})");
  auto got = do_request(local(fake.port()), request_for("h"));
  // Comes before the ASSERT, which would leave the function on failure and otherwise skip it.
  set_clock();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->ends_with("\r\n\r\nlate"));
}

TEST_F(Http_transport, StopRequestCancelsPromptly) {
  // A default reply serves any number of requests, so both cases hang. The fixture's 10 second
  // timeout is well above the 2 second bound, so a prompt end can only come from the cancellation.
  Fake_server fake(R"({"default": {"hang": true}})");
  auto url = local(fake.port());
  struct Case {
    std::string_view name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"whole", [&] { (void)do_request(url, request_for("h")); }},
      {"stream", [&] { (void)stream_all(url, request_for("h")); }},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    bool cancelled = false;
    EXPECT_THROW(Scope::run([&](Scope& scope) {
                   scope.fork([&] {
                     try {
                       c.call();
                     } catch (const Cancelled&) {
                       // Records that the call itself was interrupted by Cancelled. The exception
                       // leaving the scope would not prove that, since the scope is failed with
                       // the same type below.
                       cancelled = true;
                       throw;
                     }
                   });
                   // Gives the forked request time to be under way, so the cancellation meets a
                   // waiting transfer and not one that has yet to start.
                   sleep_for(scope.token(), std::chrono::milliseconds(300));
                   scope.fail(std::make_exception_ptr(Cancelled()));
                 }),
                 Cancelled)
        << c.name;
    EXPECT_TRUE(cancelled) << c.name;
    EXPECT_LT(seconds_since(start), 2.0) << c.name;
  }
}

TEST_F(Http_transport, ExceptionFromTheHandlerPropagatesAfterTheTransfer) {
  Fake_server fake(R"({"responses": [{"lines": ["a", "b"], "delay": 20}, {"body": "next"}]})");
  auto start = Clock::now();
  EXPECT_THROW((void)do_request_streaming(local(fake.port()), request_for("h"),
                                          [](int, const std::string&, Line_reader& lines) {
                                            (void)lines.next_line();
                                            // This must come out of the call as the same exception
                                            // and not as an Http_failure, and without waiting 20
                                            // seconds for the second line.
                                            throw Stream_cancelled();
                                          }),
               Stream_cancelled);
  EXPECT_LT(seconds_since(start), 10.0);
  // The transport has to stay usable after a handler has thrown.
  EXPECT_TRUE(do_request(local(fake.port()), request_for("h")).has_value());
}

TEST_F(Http_transport, ExecRequestAnswersAResult) {
  using Result = std::expected<exec_response, http_error>;
  struct Case {
    std::string_view name, response;
    Result want;
  };
  // An error status is still a value here, not an http_error. The head comes without its closing
  // blank line, apart from the body. In the last case the body has 3 + 6 + 3 + 2 = 14 bytes and
  // must not be decoded to "abcd", because the chunked wording stands in the value of another
  // header.
  const Case cases[] = {
      {"success", R"({"json": {"id": 1}})",
       exec_response{200, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8", "{\"id\":1}"}},
      {"error status", R"({"status": 503, "body": "busy"})",
       exec_response{503, "HTTP/1.1 503 OK\r\nContent-Type: text/plain\r\nContent-Length: 4", "busy"}},
      {"a header value naming chunked coding leaves the body as it is",
       R"({"body": "4\r\nabcd\r\n0\r\n\r\n", "headers": [["X-Note", "transfer-encoding: chunked"]]})",
       exec_response{
           200,
           "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Note: transfer-encoding: chunked\r\nContent-Length: 14",
           "4\r\nabcd\r\n0\r\n\r\n"}},
  };
  std::string scenario;
  // The first round adds the opening of the list and later rounds a comma; the closing brackets
  // follow below. One server then gives the replies in table order, so the requests have to be
  // made in that order too.
  for (const auto& c : cases) scenario += (scenario.empty() ? R"({"responses": [)" : ",") + std::string(c.response);
  Fake_server fake(scenario + "]}");
  for (const auto& c : cases) {
    EXPECT_EQ(exec_request(local(fake.port()), request_for("h")), c.want) << c.name;
  }
}

TEST_F(Http_transport, ExecRequestFailures) {
  // A network failure turns into a server error with a fixed text, while the timeout below becomes
  // a bad request that keeps its message.
  EXPECT_EQ(exec_request(local(test::closed_port()), request_for("h")),
            std::unexpected(http_error{http_error_kind::Http_server_error, "Network error"}));
  set_request_timeout(0.6);
  Fake_server fake(R"({"responses": [{"hang": true}]})");
  EXPECT_EQ(exec_request(local(fake.port()), request_for("h")),
            std::unexpected(http_error{http_error_kind::Http_bad_request, "HTTP request timed out after 1s"}));
}

}  // namespace
}  // namespace vey::Http_client
