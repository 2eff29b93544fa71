// Http_client's reader of responses from an open byte stream, fed from memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/fiber.hpp"
#include "providers/http_client.hpp"

namespace vey::Http_client {
namespace {

// Hands out `bytes` at most `piece` bytes a read, then `at_end` (the end of
// the stream when absent).
Byte_source from_bytes(std::string bytes, std::size_t piece, std::optional<Http_failure> at_end = std::nullopt) {
  // The position lives in the closure, which is why the lambda is mutable. A source is used up by
  // one run, so callers build a new one each time.
  return [bytes = std::move(bytes), piece, at_end, pos = std::size_t{0}](
             char* into, std::size_t max) mutable -> std::expected<std::size_t, Http_failure> {
    // The failure is held back until all bytes are handed out, so a test knows exactly what
    // arrived before it. Without at_end the same position gives a read of 0 bytes, which means the
    // end of the stream.
    if (pos == bytes.size() && at_end) return std::unexpected(*at_end);
    std::size_t n = std::min({max, piece, bytes.size() - pos});
    std::memcpy(into, bytes.data() + pos, n);
    pos += n;
    return n;
  };
}

// An endless stream: `head`, then `unit` over and over.
Byte_source endless(std::string head, std::string unit) {
  while (unit.size() < 4096) unit += unit;
  return [head = std::move(head), unit = std::move(unit), pos = std::size_t{0}](
             char* into, std::size_t max) mutable -> std::expected<std::size_t, Http_failure> {
    std::size_t n = 0;
    // One read never spans head and unit: it stops at the end of the head, and the next read
    // starts in the unit.
    if (pos < head.size()) {
      n = std::min(max, head.size() - pos);
      std::memcpy(into, head.data() + pos, n);
    } else {
      // The offset wraps around the unit. A read stops at the unit's end and the next one starts
      // again at 0, so the stream never gives 0 bytes as long as max is above 0.
      std::size_t at = (pos - head.size()) % unit.size();
      n = std::min(max, unit.size() - at);
      std::memcpy(into, unit.data() + at, n);
    }
    pos += n;
    return n;
  };
}

// Gathers all that a caller can observe of one streaming call, so that a test case is a single
// comparison.
struct Outcome {
  int status = 0;  // 0 when on_response did not run
  std::string head;
  std::vector<std::string> lines;
  std::optional<Http_failure> failure;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Lets gtest print readable values when two outcomes differ.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "status " << o.status << ", head [" << o.head << "], lines [";
  for (const auto& line : o.lines) out << "{" << line << "}";
  out << "]";
  if (o.failure)
    out << ", failure " << static_cast<int>(o.failure->kind) << " " << o.failure->status << " [" << o.failure->message
        << "]";
  return out;
}

// Runs one whole response through the streaming call. When the body fails midway, the status, the
// head and the lines read so far stay in the outcome next to the failure.
Outcome read_all(Byte_source source, std::size_t max_buffer = kMaxFlowBuffer) {
  Outcome out;
  auto result = do_request_streaming_with_flow(
      std::move(source),
      [&](int status, const std::string& head, Line_reader& lines) {
        out.status = status;
        out.head = head;
        while (auto line = lines.next_line()) out.lines.push_back(*line);
        // Asking again after the end must give the end again, not block or start over.
        EXPECT_EQ(lines.next_line(), std::nullopt);  // ended for good
      },
      max_buffer);
  if (!result) out.failure = result.error();
  return out;
}

Http_failure network(std::string m) { return {Http_failure::Kind::Network, 0, std::move(m)}; }
Http_failure failure(std::string m) { return {Http_failure::Kind::Failure, 0, std::move(m)}; }
// For an error status the message is the first line of the response body, not the reason phrase.
Http_failure status(int s, std::string line) { return {Http_failure::Kind::Status, s, std::move(line)}; }

// It is already in the form in which the reader hands heads on, with CRLF line ends and a closing
// blank line, so cases use it both as input and as expected head.
constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The bytes of one response and what reading them gives.
struct Flow_case {
  std::string_view name;
  std::string bytes;
  Outcome want;
};

TEST(Http_flow, Responses) {
  const std::string chunked(kChunkedHead);
  // Heads come out with CRLF even when they arrive with bare LF, while body lines lose their line
  // end. Lines and chunks are independent: the chunks "ab\nc" and "d\r\nef" give ab, cd and ef,
  // the middle line being joined from both. For a response with an error status the handler does
  // not run, so status stays 0 and the lines stay empty.
  const Flow_case cases[] = {
      {"lines to the end of the stream",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: a\r\n\r\ndata: b\r\n",
       {200, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", {"data: a", "", "data: b"}, {}}},
      {"LF line ends and a last line without one", "HTTP/1.1 201 Created\nX: y\n\none\ntwo\r",
       {201, "HTTP/1.1 201 Created\r\nX: y\r\n\r\n", {"one", "two"}, {}}},
      {"lines across chunks, extension cut off",
       chunked + "4\r\nab\nc\r\n5;name=v\r\nd\r\nef\r\n0\r\n\r\n",
       {200, chunked, {"ab", "cd", "ef"}, {}}},
      {"chunk ends without CR, upper-case size",
       "HTTP/1.1 200 OK\nTransfer-Encoding: Chunked\n\n3\nx\ny\n2\nz\n\nA\n0123456789\n0\n\n",
       {200, "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", {"x", "yz", "0123456789"}, {}}},
      {"empty chunked body", chunked + "0\r\n\r\n", {200, chunked, {}, {}}},
      {"chunked body without the final line end", chunked + "2\r\nok\r\n0\r\n", {200, chunked, {"ok"}, {}}},
      {"error status gives the first body line", "HTTP/1.1 429 Too Many\r\n\r\nslow down\r\nsecond\r\n",
       {0, "", {}, status(429, "slow down")}},
      {"error status reads the first line de-chunked",
       "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\na\r\nbusy\nlater\r\n0\r\n\r\n",
       {0, "", {}, status(503, "busy")}},
      {"error status without a body", "HTTP/1.1 404 Not Found\r\n\r\n", {0, "", {}, status(404, "")}},
      {"status line without a status", "HTTP/1.1\r\n\r\nbody\n", {0, "", {}, status(0, "body")}},
      {"status that is no integer", "HTTP/1.1  200 OK\r\n\r\n", {0, "", {}, failure(std::string(kBadStatus))}},
      {"stream ends inside the head", "HTTP/1.1 200 OK\r\nX: y\r\n",
       {0, "", {}, network("connection closed before the end of the response head")}},
      {"chunk size that is no number", chunked + "2\r\nok\r\nzz\r\nmore\r\n",
       {200, chunked, {}, failure(std::string(kBadChunkSize))}},
      {"stream ends inside a chunk", chunked + "8\r\nab\ncd",
       {200, chunked, {"ab"}, network("HTTP stream ended inside a chunk")}},
      {"stream ends before the last chunk", chunked + "3\r\nab\n\r\n",
       {200, chunked, {"ab"}, network("HTTP stream ended before its last chunk")}},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split every CR LF pair, size line and header across reads, while 4096
    // delivers each of these responses in one read. The outcome must not depend on how the bytes
    // arrive.
    for (std::size_t piece : {1, 2, 3, 7, 4096}) {
      EXPECT_EQ(read_all(from_bytes(c.bytes, piece)), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(Http_flow, SourceFailurePassesOn) {
  const Http_failure reset = network("connection reset");
  const std::string chunked(kChunkedHead);
  // Lines completed before the failure are kept and the unfinished "tw" is dropped. With an error
  // status the status wins: the failed read of its body is not reported, and the message is empty
  // instead of the partial "hal".
  const Flow_case cases[] = {
      {"in the head", "HTTP/1.1 200 OK\r\n", {0, "", {}, reset}},
      {"in an unchunked body", "HTTP/1.1 200 OK\r\n\r\none\ntw", {200, "HTTP/1.1 200 OK\r\n\r\n", {"one"}, reset}},
      {"in a chunked body", chunked + "5\r\none\ntw", {200, chunked, {"one"}, reset}},
      {"reading an error body", "HTTP/1.1 500 Oops\r\n\r\nhal", {0, "", {}, status(500, "")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(from_bytes(c.bytes, 3, reset)), c.want) << c.name;
  }
}

TEST(Http_flow, LineLimit) {
  // A line and its line end must fit in the buffer (32 bytes here).
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string chunked(kChunkedHead);
  // With its LF, fits takes exactly 32 bytes and too_long takes 33.
  const std::string fits(31, 'x'), too_long(32, 'x');
  const Http_failure over = failure("HTTP stream line exceeds 32 bytes");
  // A line of 32 bytes fails even at the end of the stream, where no line end would follow,
  // because the buffer is full before the end is seen. The long head adds up to 17 + 3 * 6 + 2 =
  // 37 bytes, while the 19 bytes of the short one fit.
  const Flow_case cases[] = {
      {"unchunked, fits", head + fits + "\n", {200, head, {fits}, {}}},
      {"unchunked, one byte over", head + too_long + "\nnext\n", {200, head, {}, over}},
      {"unchunked, last line without line end", head + too_long, {200, head, {}, over}},
      {"head over the limit", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n",
       {0, "", {}, failure("HTTP response head exceeds 32 bytes")}},
  };
  for (const auto& c : cases) {
    // The limit has to hold both when the line grows byte by byte and when one read offers more
    // than the buffer may take.
    for (std::size_t piece : {1, 5, 4096}) {
      EXPECT_EQ(read_all(from_bytes(c.bytes, piece), 32), c.want) << c.name << ", pieces of " << piece;
    }
  }
  // The chunked head is 47 bytes: a limit of 64 leaves room for it.
  const std::string fits63(63, 'y'), long64(64, 'y');
  const Http_failure over64 = failure("HTTP stream line exceeds 64 bytes");
  // Chunk sizes are hexadecimal. Two chunks of 20 hold 32 bytes each: 32 letters, then 31 letters
  // and the LF, so the line of 63 just fits in 64. The chunk of 41 holds 65 bytes, 64 letters and
  // the LF, one too many.
  const Flow_case chunked_cases[] = {
      {"chunked, fits across chunks",
       chunked + "20\r\n" + fits63.substr(0, 32) + "\r\n20\r\n" + fits63.substr(32) + "\n\r\n0\r\n\r\n",
       {200, chunked, {fits63}, {}}},
      {"chunked, one byte over", chunked + "41\r\n" + long64 + "\n\r\n0\r\n\r\n", {200, chunked, {}, over64}},
  };
  for (const auto& c : chunked_cases) {
    for (std::size_t piece : {1, 5, 4096}) {
      EXPECT_EQ(read_all(from_bytes(c.bytes, piece), 64), c.want) << c.name << ", pieces of " << piece;
    }
  }
  // A chunk that claims far more than the limit is not buffered whole.
  EXPECT_EQ(read_all(endless(chunked + "ffffffffffff\r\n", "y"), 64), (Outcome{200, chunked, {}, over64}));
}

TEST(Http_flow, EndlessLineStopsAtTheDefaultLimit) {
  // This is 50 * 1024 * 1024 bytes, the value of kMaxFlowBuffer, which read_all uses when no limit
  // is given.
  const Http_failure over = failure("HTTP stream line exceeds 52428800 bytes");
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The source never ends and never sends a line end, so only the limit can finish this call.
  EXPECT_EQ(read_all(endless(head, "x")), (Outcome{200, head, {}, over}));
}

TEST(Http_flow, ReturningEarlyReadsNoFurther) {
  // The second read would fail: the handler stops before it is needed.
  auto source = from_bytes("HTTP/1.1 200 OK\r\n\r\nfirst\nsecond", 4096, network("read too far"));
  std::string first;
  // The handler takes one line and returns with "second" still unread. Leaving early counts as
  // success, and the rest of the body is not drained.
  auto result = do_request_streaming_with_flow(std::move(source), [&](int, const std::string&, Line_reader& lines) {
    first = lines.next_line().value_or("");
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(first, "first");
}

TEST(Http_flow, StopRequestEndsAnEndlessStream) {
  // The forked reader writes the counter while the scope's body polls it.
  std::atomic<std::size_t> lines_read = 0;
  std::chrono::steady_clock::time_point stopped_at;
  EXPECT_THROW(Scope::run([&](Scope& scope) {
                 // The source is plain memory: it neither waits nor looks at a stop token. The
                 // reading side itself has to notice the stop request, or this loop would go on
                 // for ever.
                 scope.fork([&] {
                   (void)do_request_streaming_with_flow(endless("HTTP/1.1 200 OK\r\n\r\n", "data: x\n"),
                                                        [&](int, const std::string&, Line_reader& lines) {
                                                          while (lines.next_line()) ++lines_read;
                                                        });
                 });
                 // Stopped once the stream flows, however late that is.
                 for (int i = 0; i < 20'000 && lines_read == 0; ++i)
                   sleep_for(scope.token(), std::chrono::milliseconds(1));
                 // Taken before the stop request, so the check at the end covers the whole time
                 // needed to stop and unwind.
                 stopped_at = std::chrono::steady_clock::now();
                 scope.fail(std::make_exception_ptr(Cancelled()));
               }),
               Cancelled);
  // Shows that the stop came while lines were being read and not before the stream had begun.
  EXPECT_GT(lines_read.load(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(20));  // a ceiling for a busy machine
}

TEST(Http_flow, ReadersOneAtATime) {
  // The steps of the streaming call, made by hand. They share one reader, because bytes read past
  // the end of the head stay in it for the body, so the head must be read first.
  Byte_reader reader(from_bytes(std::string(kChunkedHead) + "3\r\na\nb\r\n0\r\n\r\n", 2));
  auto head = read_response_headers(reader);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, (Response_head{200, std::string(kChunkedHead), true}));
  // Holds the position within the chunks between calls. One state serves one body, and a new one
  // for each line would lose its place.
  Chunk_state state;
  EXPECT_EQ(read_chunked_line(reader, state).value(), std::optional<std::string>("a"));
  EXPECT_EQ(read_chunked_line(reader, state).value(), std::optional<std::string>("b"));
  // An empty optional is the end of the body, unlike an optional with an empty string, which is a
  // blank line.
  EXPECT_EQ(read_chunked_line(reader, state).value(), std::optional<std::string>());
  EXPECT_TRUE(state.finished);
  EXPECT_EQ(read_unchunked_line(reader).value(), std::optional<std::string>());  // the stream is used up
}

}  // namespace
}  // namespace vey::Http_client
