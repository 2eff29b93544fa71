// Text operations of Http_client over whole HTTP messages.
#include <gtest/gtest.h>

#include "providers/http_client.hpp"

namespace vey::Http_client {
namespace {

TEST(Http_client, ParseUrl) {
  struct Case {
    std::string_view url;
    std::expected<parsed_url, std::string> want;
  };
  // The expected path is the stored one, with the slash that parse_url adds at its end.
  auto ok = [](std::string host, int port, std::string path, bool https) {
    return std::expected<parsed_url, std::string>(parsed_url{host, port, path, https});
  };
  auto bad_port = std::expected<parsed_url, std::string>(std::unexpect, kBadPort);
  // Without a scheme the URL is taken as HTTPS on port 443. The path always ends in a slash, so
  // that a caller can append an endpoint name directly. The slash goes after everything that
  // follows the host, even a query: "/p?q=1" becomes "/p?q=1/". An IPv6 host keeps its brackets,
  // and since the port is what follows the last ':', "[::1]" without a port yields "1]" and fails.
  const Case cases[] = {
      {"api.example.com", ok("api.example.com", 443, "/", true)},
      {"https://api.example.com", ok("api.example.com", 443, "/", true)},
      {"http://models.local", ok("models.local", 80, "/", false)},
      {"http://models.local:11434/v1", ok("models.local", 11434, "/v1/", false)},
      {"https://h/v1/", ok("h", 443, "/v1/", true)},
      {"https://h/p?q=1", ok("h", 443, "/p?q=1/", true)},
      {"https://[::1]:8443/x", ok("[::1]", 8443, "/x/", true)},
      {"https://h:abc/", bad_port},
      {"https://h:/", bad_port},
      {"https://[::1]/x", bad_port},  // the last ':' lies inside the brackets
      {"HTTP://h", bad_port},         // the scheme test is case-sensitive: "HTTP:" is the authority
  };
  for (const auto& c : cases) EXPECT_EQ(parse_url(c.url), c.want) << c.url;
}

TEST(Http_client, BuildHttpRequest) {
  // The order is fixed: Host first, then the caller's headers as given, then the three that the
  // builder adds itself.
  EXPECT_EQ(build_http_request("api.example.com", "/v1/messages", {{"x-api-key", "k"}, {"anthropic-version", "v"}},
                               R"({"a":1})"),
            "POST /v1/messages HTTP/1.1\r\nHost: api.example.com\r\nx-api-key: k\r\nanthropic-version: v\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
  // An empty body still gets a Content-Length of 0, so the receiver need not wait for more.
  EXPECT_EQ(build_http_request("h", "/", {}, ""),
            "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // Bytes, not characters.
  EXPECT_NE(build_http_request("h", "/", {}, "\xC3\xA9\xE2\x82\xAC").find("Content-Length: 5\r\n"), std::string::npos);
}

TEST(Http_client, ParseRawRequest) {
  // The body contains a blank line of its own. Only the first blank line of the message may end
  // the headers, or the body would be cut to "line2" or lost in part.
  std::string built = build_http_request("h", "/v1/chat/completions", {{"Authorization", "Bearer k"}, {"X-Empty", ""}},
                                         "line1\r\n\r\nline2");
  // Headers come back in the order sent, including those the builder added and the one with an
  // empty value. The length of 14 is 5 + 4 + 5 bytes.
  EXPECT_EQ(parse_raw_request(built),
            (parsed_request{"/v1/chat/completions",
                            {{"Host", "h"},
                             {"Authorization", "Bearer k"},
                             {"X-Empty", ""},
                             {"Content-Type", "application/json"},
                             {"Content-Length", "14"},
                             {"Connection", "close"}},
                            "line1\r\n\r\nline2"}));

  struct Case {
    std::string_view text;
    parsed_request want;
  };
  // The parser is lenient and has no error result. Lines without a colon or with an empty name are
  // skipped. The rest split at the first colon, and both sides are trimmed of spaces, tabs, form
  // feeds and CR, so "two : parts" keeps its inner colon. A request line without a path gives "/".
  const Case cases[] = {
      {"GET /x HTTP/1.1\nA:1\n no colon\n : empty name\n\tB \t:\f two : parts \r", {"/x", {{"A", "1"}, {"B", "two : parts"}}, ""}},
      {"GET\r\nA: 1\r\n\r\n", {"/", {{"A", "1"}}, ""}},
      {"", {"/", {}, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_raw_request(c.text), c.want) << c.text;
}

TEST(Http_client, FormatRawResponse) {
  // The reason phrase is written as passed and not derived from the status, hence "404 OK" here.
  // Content-Length is added after the caller's headers.
  EXPECT_EQ(format_raw_response(404, "OK", {{"Content-Type", "text/plain"}}, "gone"),
            "HTTP/1.1 404 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\ngone");
  EXPECT_EQ(format_raw_response(200, "OK", {}, ""), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST(Http_client, SplitResponse) {
  using Pair = std::pair<std::string, std::string>;
  // The split is at the first blank line. The head loses its last line end and later blank lines
  // stay in the body.
  EXPECT_EQ(split_response("HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody\r\n\r\nmore"),
            (Pair{"HTTP/1.1 200 OK\r\nA: 1", "body\r\n\r\nmore"}));
  EXPECT_EQ(split_response("HTTP/1.1 200 OK\r\n\r\n"), (Pair{"HTTP/1.1 200 OK", ""}));
  // Without a blank line the whole text counts as head, this time with its last CRLF left in
  // place.
  EXPECT_EQ(split_response("HTTP/1.1 200 OK\r\nA: 1\r\n"), (Pair{"HTTP/1.1 200 OK\r\nA: 1\r\n", ""}));
}

TEST(Http_client, ParseStatusLine) {
  struct Case {
    std::string_view head;
    std::expected<int, std::string> want;
  };
  auto bad = std::expected<int, std::string>(std::unexpect, kBadStatus);
  // The status is the text between the first two spaces of the first line. No space at all gives
  // 0, but a space followed by something that is no integer, even nothing, is an error. Two spaces
  // in a row therefore fail, since the field between them is empty. The spaces in "X: 1 2" must
  // not count because they are on a later line.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nA: 1", 404},
      {"HTTP/1.1 200", 200},
      {"HTTP/1.1", 0},
      {"HTTP/1.1\r\nX: 1 2", 0},
      {"HTTP/1.1  200 OK", bad},
      {"HTTP/1.1 2x0 OK", bad},
      {"HTTP/1.1 ", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_status_line(c.head), c.want) << c.head;
}

TEST(Http_client, HeadersContain) {
  struct Case {
    std::string_view needle, head;
    bool want;
  };
  // This is a plain substring search that ignores the case of the head. It knows nothing of header
  // names or optional blanks, so a missing space hides a real header while the text inside X-Note
  // matches. Use head_says_chunked to decide on de-chunking.
  const Case cases[] = {
      {"transfer-encoding: chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked", true},
      {"transfer-encoding: chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked", false},
      {"transfer-encoding: chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked", false},
      {"transfer-encoding: chunked", "X-Note: transfer-encoding: chunked", true},
      {"", "", true},
      {"a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(headers_contain(c.needle, c.head), c.want) << c.needle << " in " << c.head;
}

TEST(Http_client, DecodeChunked) {
  struct Case {
    std::string_view body;
    std::expected<std::string, std::string> want;
  };
  auto bad = std::expected<std::string, std::string>(std::unexpect, kBadChunkSize);
  // This decoder of whole bodies is stricter than the streaming reader, which accepts extensions
  // and bare LF. Cut-off input is still no error: "A" announces 10 bytes, only 4 follow, and the
  // chunk is left out without notice. Anything after the zero chunk, such as a trailer, is
  // ignored. The overflow case has 20 hex digits, which is 80 bits and more than a 64-bit size can
  // hold.
  const Case cases[] = {
      {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"4\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\n", "Wikipedia"},
      {"a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"A\r\n0123456789", "0123456789"},
      {"A\r\n0123", ""},                     // an incomplete chunk is dropped
      {"4\r\nWiki\r\n", "Wiki"},             // no last chunk
      {"4\nWiki\n0\n", bad},                 // a size line ends only at CR
      {"", ""},
      {"4;ext=1\r\nWiki\r\n0\r\n\r\n", bad},  // chunk extensions are not read
      {" 4\r\nWiki\r\n", bad},
      {"\r\nWiki\r\n", bad},
      {"-4\r\nWiki\r\n", bad},
      {"ffffffffffffffffffff\r\nx", bad},     // overflow
  };
  for (const auto& c : cases) EXPECT_EQ(decode_chunked(c.body), c.want) << c.body;
}

TEST(Http_client, DecodeBody) {
  EXPECT_EQ(decode_body("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "3\r\nabc\r\n0\r\n\r\n"), "abc");
  // The body looks chunked, but the head does not say so, and it must come back byte for byte.
  EXPECT_EQ(decode_body("HTTP/1.1 200 OK\r\nContent-Length: 4", "3\r\nabc"), "3\r\nabc");
  EXPECT_EQ(decode_body("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "zz\r\n"),
            (std::expected<std::string, std::string>(std::unexpect, kBadChunkSize)));
}

// A header value that mentions chunked coding used to make a plain body go
// through the de-chunker.
TEST(Http_client, MisleadingHeaderDoesNotDechunk) {
  struct Case {
    std::string_view head;
    bool chunked;
  };
  // The header name has to match as a whole and chunked has to be the last coding listed, so
  // "chunked, gzip" is refused and "gzip, chunked" accepted. Case, blanks around the colon and
  // trailing blanks do not matter.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Note: transfer-encoding: chunked\r\nContent-Length: 7", false},
      {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", true},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding:CHUNKED\r\nX: y", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding : gzip, chunked \r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(head_says_chunked(c.head), c.chunked) << c.head;
  // De-chunking this JSON would fail on its first character, which is no hex digit.
  EXPECT_EQ(decode_body(cases[0].head, R"({"a":1})"), R"({"a":1})");
}

TEST(Http_client, MapHttpStatus) {
  using enum http_error_kind;
  struct Case {
    int status;
    http_error want;
  };
  // The body is dropped for rate limits and timeouts and replaced by a fixed text for 401, but
  // kept for 400 and 403. Codes without a rule of their own, even 200 and 301, become a server
  // error that names the code, so the function is meant for responses already known to be
  // failures.
  const Case cases[] = {
      {429, {Http_rate_limited, ""}},
      {408, {Http_timed_out, ""}},
      {504, {Http_timed_out, ""}},
      {400, {Http_bad_request, "the body"}},
      {401, {Http_auth_error, "Invalid API key"}},
      {403, {Http_auth_error, "the body"}},
      {500, {Http_server_error, "Server error 500: the body"}},
      {503, {Http_server_error, "Server error 503: the body"}},
      {402, {Http_server_error, "Unexpected HTTP 402: the body"}},
      {200, {Http_server_error, "Unexpected HTTP 200: the body"}},
      {301, {Http_server_error, "Unexpected HTTP 301: the body"}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_http_status(c.status, "the body"), c.want) << c.status;
}

TEST(Http_client, TlsHostOfString) {
  struct Case {
    std::string_view host;
    bool is_name;
  };
  // DNS allows at most 63 bytes in a label, so these two lie on either side of the limit.
  const std::string long_label(63, 'a');
  const std::string too_long_label(64, 'a');
  // Addresses must give no name, because TLS server names are for host names only. "1.2.3" is
  // refused although it is not a full IPv4 address, while "3com.net" shows that a leading digit
  // alone does no harm. Hyphens may stand only inside a label, and a single trailing dot is
  // accepted.
  const Case cases[] = {
      {"api.example.com", true},  {"localhost", true},       {"xn--bcher-kva.example", true},
      {"a-b.c0", true},           {"example.com.", true},    {"3com.net", true},
      {"127.0.0.1", false},       {"1.2.3", false},          {"[::1]", false},
      {"::1", false},             {"", false},               {".", false},
      {"a..b", false},            {"-a.com", false},         {"a-.com", false},
      {"a_b.com", false},         {"exa mple.com", false},   {"host:443", false},
  };
  for (const auto& c : cases) {
    auto got = tls_host_of_string(c.host);
    EXPECT_EQ(got.has_value(), c.is_name) << c.host;
    if (got) {
      // The name comes back unchanged, with its trailing dot if it had one.
      EXPECT_EQ(*got, c.host);
    }
  }
  EXPECT_TRUE(tls_host_of_string(long_label + ".com"));
  EXPECT_FALSE(tls_host_of_string(too_long_label + ".com"));
  std::string many;
  // Each label has only 3 bytes, so nothing but the total length, 64 * 4 + 3, can cause the
  // refusal.
  for (int i = 0; i < 64; ++i) many += "abc.";
  many += "com";  // 259 bytes
  EXPECT_FALSE(tls_host_of_string(many));
}

}  // namespace
}  // namespace vey::Http_client
