// Text operations over whole HTTP/1.1 messages.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "providers/http_client.hpp"
#include "platform/text.hpp"

namespace vey::Http_client {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

// Succeeds only when from_chars consumes the whole text: "80" gives 80, while "80x", " 80", the
// empty text and a number too large for int give nothing.
std::optional<int> read_decimal(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Ends each header with CRLF but writes no blank line. The callers still add headers of their own
// and then close the head themselves.
void append_headers(std::string& out, const header_list& headers) {
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append(kCrlf);
  }
}

// The second field of a line split at single blanks, if any.
std::optional<std::string_view> second_field(std::string_view line) {
  auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  // "HTTP/1.1 200 OK" gives "200". Two blanks in a row give an empty field, not the next word, and
  // read_decimal then refuses it.
  auto rest = line.substr(blank + 1);
  return rest.substr(0, rest.find(' '));
}

}  // namespace

std::expected<parsed_url, std::string> parse_url(std::string_view url) {
  parsed_url out;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    out.is_https = false;
  }
  auto slash = rest.find('/');
  // Without a slash the position is npos, so substr takes all that is left as the authority and
  // the path becomes "/".
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = authority;
    out.port = out.is_https ? 443 : 80;
  } else {
    out.host = authority.substr(0, colon);
    // A colon with nothing after it fails here too, since read_decimal refuses the empty text.
    auto port = read_decimal(authority.substr(colon + 1));
    if (!port) return std::unexpected(std::string(kBadPort));
    out.port = *port;
  }
  out.base_path = path;
  if (!out.base_path.ends_with('/')) out.base_path.push_back('/');
  return out;
}

// The path is written as it stands and must begin with a slash: the transport later joins the
// target directly to the port when it rebuilds the URL.
std::string build_http_request(std::string_view host, std::string_view path, const header_list& headers,
                               std::string_view body) {
  std::string out;
  out.reserve(128 + path.size() + host.size() + body.size());
  out.append("POST ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append(kCrlf);
  append_headers(out, headers);
  out.append("Content-Type: application/json\r\n");
  out.append(fmt::format("Content-Length: {}\r\n", body.size()));
  // The second CRLF is the blank line that closes the head, so this header has to stay the last
  // one before the body.
  out.append("Connection: close\r\n\r\n");
  out.append(body);
  return out;
}

// Takes apart the text that build_http_request puts together, so that the transport can hand
// target, headers and body to libcurl separately. Without a blank line the whole text is head and
// the body stays empty.
parsed_request parse_raw_request(std::string_view text) {
  parsed_request out;
  auto sep = text.find(kBlankLine);
  std::string_view head = text.substr(0, sep);
  if (sep != std::string_view::npos) out.body = text.substr(sep + kBlankLine.size());

  bool first = true;
  // Stays in place when the first line has no second field.
  out.target = "/";
  while (true) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      if (auto target = second_field(line)) out.target = *target;
      // Only the first line is the request line; from here on lines are read as headers, and those
      // without a colon or with an empty name are dropped.
      first = false;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto name = Text::trim_blanks(line.substr(0, colon));
      // The split is at the first colon, so "Host: a:80" keeps "a:80" as its value.
      if (!name.empty()) out.headers.emplace_back(name, Text::trim_blanks(line.substr(colon + 1)));
    }
    // The last header line has no LF, because the separator was cut off with the body. The test
    // therefore comes after the line was handled, or that header would be lost.
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return out;
}

// Adds its own Content-Length for the body given. do_request therefore drops the received
// Content-Length and Transfer-Encoding first: the body is already unframed, and a kept "chunked"
// would make decode_body decode it again.
std::string format_raw_response(int status, std::string_view reason, const header_list& headers,
                                std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  append_headers(out, headers);
  out.append(fmt::format("Content-Length: {}\r\n\r\n", body.size()));
  out.append(body);
  return out;
}

// Cuts at the first blank line, so later ones stay part of the body. Without any, the whole text
// is the head.
std::pair<std::string, std::string> split_response(std::string_view text) {
  auto sep = text.find(kBlankLine);
  if (sep == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, sep)), std::string(text.substr(sep + kBlankLine.size()))};
}

std::expected<int, std::string> parse_status_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\r'));
  auto field = second_field(line);
  // A line without a second field gives status 0, whereas a field that is not a number is an
  // error.
  if (!field) return 0;
  auto status = read_decimal(*field);
  if (!status) return std::unexpected(std::string(kBadStatus));
  return *status;
}

// Compares without regard to ASCII case at each start position, over the whole head including its
// first line. An empty needle is found in any head.
bool headers_contain(std::string_view needle, std::string_view head) {
  if (needle.size() > head.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= head.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && Text::lower_ascii(head[i + j]) == Text::lower_ascii(needle[j])) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

// "5\r\nhello\r\n0\r\n\r\n" gives "hello". Sizes are hexadecimal, so "1a" means 26 bytes, and what
// follows the zero chunk is not read.
std::expected<std::string, std::string> decode_chunked(std::string_view body) {
  std::string out;
  out.reserve(4096);
  std::size_t pos = 0;
  auto skip = [&](char c) {
    if (pos < body.size() && body[pos] == c) ++pos;
  };
  while (pos < body.size()) {
    auto cr = body.find('\r', pos);
    std::string_view size_text = body.substr(pos, cr == std::string_view::npos ? std::string_view::npos : cr - pos);
    pos += size_text.size();
    skip('\r');
    skip('\n');
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    // from_chars stops early at an extension or a blank: the whole text must be read.
    if (ec != std::errc{} || end != size_text.data() + size_text.size()) {
      return std::unexpected(std::string(kBadChunkSize));
    }
    // pos never exceeds the body size, so the subtraction cannot wrap; testing pos + size instead
    // could overflow with a huge size.
    if (size == 0 || size > body.size() - pos) break;
    out.append(body.substr(pos, size));
    pos += size;
    skip('\r');
    skip('\n');
  }
  return out;
}

bool head_says_chunked(std::string_view head) {
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    // Moves on before the line is tested, since each continue below would otherwise loop on the
    // same line.
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!Text::iequals_ascii(Text::trim_blanks(line.substr(0, colon)), "Transfer-Encoding")) continue;
    // Chunked framing is the last coding applied.
    std::string_view codings = line.substr(colon + 1);
    // "gzip, chunked" leaves " chunked" and matches; "chunked, gzip" leaves " gzip" and does not.
    auto comma = codings.rfind(',');
    if (comma != std::string_view::npos) codings.remove_prefix(comma + 1);
    if (Text::iequals_ascii(Text::trim_blanks(codings), "chunked")) return true;
  }
  return false;
}

std::expected<std::string, std::string> decode_body(std::string_view head, std::string_view body) {
  if (head_says_chunked(head)) return decode_chunked(body);
  return std::string(body);
}

// The exact codes are handled first, so 504 is a timeout although it would also pass the test for
// 500 and above. A 401 gets a fixed text in place of the body.
http_error map_http_status(int status, std::string_view body) {
  using enum http_error_kind;
  switch (status) {
    case 429: return {Http_rate_limited, {}};
    case 408:
    case 504: return {Http_timed_out, {}};
    case 400: return {Http_bad_request, std::string(body)};
    case 401: return {Http_auth_error, "Invalid API key"};
    case 403: return {Http_auth_error, std::string(body)};
    default: break;
  }
  if (status >= 500) return {Http_server_error, fmt::format("Server error {}: {}", status, body)};
  return {Http_server_error, fmt::format("Unexpected HTTP {}: {}", status, body)};
}

std::optional<std::string> tls_host_of_string(std::string_view host) {
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  // 253 characters for a name and 63 for a label are the DNS limits. The closing dot of a full
  // name was taken off before, so it neither counts nor leaves an empty last label.
  if (name.empty() || name.size() > 253) return std::nullopt;
  auto is_alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool last_all_digits = false;
  while (true) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    // Starts afresh with each label, so after the loop it speaks of the last one alone:
    // "1.2.example" passes.
    last_all_digits = true;
    for (char c : label) {
      if (!is_alnum(c) && c != '-') return std::nullopt;
      last_all_digits = last_all_digits && c >= '0' && c <= '9';
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // "10.0.0.1" and "1.2.3" are addresses, not names.
  if (last_all_digits) return std::nullopt;
  return std::string(host);
}

}  // namespace vey::Http_client
