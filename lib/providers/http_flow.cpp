// Responses read from an already open byte stream: the head, then the body's
// lines, chunked or running to the end of the stream.
#include <algorithm>
#include <cassert>
#include <charconv>

#include <fmt/format.h>

#include "platform/fiber.hpp"
#include "providers/http_client.hpp"

namespace vey::Http_client {
namespace {

// Largest single read from the source.
constexpr std::size_t kReadBlock = 16384;

Http_failure network(std::string message) { return {Http_failure::Kind::Network, 0, std::move(message)}; }
Http_failure failure(std::string message) { return {Http_failure::Kind::Failure, 0, std::move(message)}; }

Http_failure line_too_long(std::size_t limit) {
  return failure(fmt::format("HTTP stream line exceeds {} bytes", limit));
}

// Removes one CR at most, so "ab\r\r" keeps its first CR. A CR elsewhere in the line is data and
// stays.
std::string without_final_cr(std::string line) {
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Cuts the extension first, so "1a;name=x" parses "1a" and gives 26; the CR check then catches one
// left directly before the ';'. The whole remaining text must be consumed: an empty line, a "0x"
// prefix, a trailing blank and a value over 64 bits all give kBadChunkSize.
std::expected<std::uint64_t, Http_failure> chunk_size(std::string_view line) {
  line = line.substr(0, line.find(';'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::uint64_t size = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  if (ec != std::errc{} || end != line.data() + line.size() || line.empty()) {
    return std::unexpected(failure(std::string(kBadChunkSize)));
  }
  return size;
}

// The lines of one body; a failure ends them and is kept for the caller.
class Flow_lines final : public Line_reader {
 public:
  Flow_lines(Byte_reader& reader, bool chunked) : reader_(reader), chunked_(chunked) {}

  // End of body and failure both look like nullopt to the handler; failure_ tells them apart
  // afterwards. Once ended_ is set the reader is not touched again, so a failed body cannot resume
  // in the middle of a chunk.
  std::optional<std::string> next_line() override {
    if (ended_) return std::nullopt;
    auto line = chunked_ ? read_chunked_line(reader_, state_) : read_unchunked_line(reader_);
    if (!line) failure_ = std::move(line.error());
    if (!line || !*line) {
      ended_ = true;
      return std::nullopt;
    }
    return std::move(**line);
  }

  const std::optional<Http_failure>& failure() const { return failure_; }

 private:
  // Borrowed: the reader must outlive this object.
  Byte_reader& reader_;
  bool chunked_;
  Chunk_state state_;
  bool ended_ = false;
  std::optional<Http_failure> failure_;
};

}  // namespace

// Starts at the first byte not searched yet. With "ab" buffered and searched, appending "c\r\nd"
// resumes at index 2, finds the LF at 4, returns "abc" and leaves "d".
std::optional<std::string> Line_buffer::take_line() {
  auto nl = data_.find('\n', start_ + scanned_);
  if (nl == std::string::npos) {
    scanned_ = size();
    return std::nullopt;
  }
  std::string line = without_final_cr(data_.substr(start_, nl - start_));
  advance(nl + 1 - start_);
  return line;
}

std::string Line_buffer::take(std::size_t n) {
  assert(n <= size());
  std::string out = data_.substr(start_, n);
  advance(n);
  return out;
}

void Line_buffer::advance(std::size_t n) {
  start_ += n;
  // scanned_ counts from start_, so it shrinks by what start_ gained.
  scanned_ = scanned_ > n ? scanned_ - n : 0;
  // Drop what was handed out once it is most of the buffer.
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > data_.size()) {
    data_.erase(0, start_);
    start_ = 0;
  }
}

std::expected<bool, Http_failure> Byte_reader::fill() {
  check_cancelled();
  // The inner min keeps the unsigned subtraction from wrapping. With a limit of 20000 and 16384
  // bytes buffered, room is 3616.
  std::size_t room = std::min(kReadBlock, max_buffer_ - std::min(max_buffer_, buffer_.size()));
  if (ended_ || room == 0) return false;
  char block[kReadBlock];
  auto got = source_(block, room);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got == 0) {
    // Remembered so that the source is not called again after it has reported its end.
    ended_ = true;
    return false;
  }
  assert(*got <= room);
  buffer_.append(std::string_view(block, std::min(*got, room)));
  return true;
}

std::expected<std::optional<std::string>, Http_failure> Byte_reader::read_line() {
  while (true) {
    if (auto line = buffer_.take_line()) return line;
    auto more = fill();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) continue;
    // fill() answers false for two reasons; with ended_ unset it can only be the full buffer.
    if (!ended_) return std::unexpected(line_too_long(max_buffer_));
    if (buffer_.empty()) return std::nullopt;
    return without_final_cr(buffer_.take(buffer_.size()));
  }
}

// Buffered bytes are handed out without reading more, even when fewer than max, so the caller does
// not wait for data it could already use.
std::expected<std::optional<std::string>, Http_failure> Byte_reader::read_some(std::size_t max) {
  if (buffer_.empty()) {
    auto more = fill();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::nullopt;
  }
  return buffer_.take(std::min(max, buffer_.size()));
}

// Each of the two characters is optional, so CR LF, a lone LF and a lone CR are all accepted. The
// source is read only when the buffer is empty.
std::expected<void, Http_failure> Byte_reader::skip_line_end() {
  for (char end : {'\r', '\n'}) {
    if (buffer_.empty()) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
    if (buffer_.front() == end) buffer_.take(1);
  }
  return {};
}

std::expected<Response_head, Http_failure> read_response_headers(Byte_reader& reader) {
  Response_head out;
  bool first = true;
  while (true) {
    auto line = reader.read_line();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return std::unexpected(network("connection closed before the end of the response head"));
    if (first) {
      auto status = parse_status_line(**line);
      if (!status) return std::unexpected(failure(std::move(status.error())));
      out.status = *status;
    }
    out.head.append(**line).append("\r\n");
    // read_line bounds a single line; this bounds the sum, which many short header lines could
    // otherwise grow without limit.
    if (out.head.size() > reader.max_buffer()) {
      return std::unexpected(failure(fmt::format("HTTP response head exceeds {} bytes", reader.max_buffer())));
    }
    // An empty first line is taken as the status line and does not end the head.
    if (!first && (*line)->empty()) break;
    first = false;
  }
  out.chunked = head_says_chunked(out.head);
  return out;
}

std::expected<std::optional<std::string>, Http_failure> read_unchunked_line(Byte_reader& reader) {
  return reader.read_line();
}

// Lines and chunks are independent: chunks "ab\ncd" and "ef\n" give "ab", then "cdef". Each pass
// hands out a pending line if there is one, otherwise opens the next chunk when chunk_left is 0
// and moves some of its bytes into pending.
std::expected<std::optional<std::string>, Http_failure> read_chunked_line(Byte_reader& reader, Chunk_state& state) {
  while (true) {
    if (auto line = state.pending.take_line()) return line;
    if (state.finished) {
      if (state.pending.empty()) return std::nullopt;
      return without_final_cr(state.pending.take(state.pending.size()));
    }
    if (state.chunk_left == 0) {
      auto size_line = reader.read_line();
      if (!size_line) return std::unexpected(std::move(size_line.error()));
      if (!*size_line) return std::unexpected(network("HTTP stream ended before its last chunk"));
      auto size = chunk_size(**size_line);
      if (!size) return std::unexpected(std::move(size.error()));
      if (*size == 0) {
        state.finished = true;
        // Steps over one line end only; trailer lines stay unread in the reader.
        if (auto skipped = reader.skip_line_end(); !skipped) return std::unexpected(std::move(skipped.error()));
        continue;
      }
      state.chunk_left = *size;
    }
    // The pending bytes hold no LF here: they must leave room for one.
    std::size_t room = reader.max_buffer() - std::min(reader.max_buffer(), state.pending.size());
    if (room == 0) return std::unexpected(line_too_long(reader.max_buffer()));
    // The minimum is taken in 64 bits before narrowing, so a huge announced chunk size is cut to
    // room instead of being truncated.
    auto bytes = reader.read_some(static_cast<std::size_t>(std::min<std::uint64_t>(state.chunk_left, room)));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::unexpected(network("HTTP stream ended inside a chunk"));
    state.pending.append(**bytes);
    state.chunk_left -= (*bytes)->size();
    if (state.chunk_left == 0) {
      // The line end after the chunk's data must go before the next size line is read; left in
      // place, it would be read as an empty size line and fail with kBadChunkSize.
      if (auto skipped = reader.skip_line_end(); !skipped) return std::unexpected(std::move(skipped.error()));
    }
  }
}

std::expected<void, Http_failure> do_request_streaming_with_flow(Byte_source source,
                                                                 const Response_handler& on_response,
                                                                 std::size_t max_buffer) {
  Byte_reader reader(std::move(source), max_buffer);
  auto head = read_response_headers(reader);
  if (!head) return std::unexpected(std::move(head.error()));
  Flow_lines lines(reader, head->chunked);
  if (head->status < 200 || head->status >= 300) {
    // A failure while reading this line is dropped in favour of the status, with an empty message.
    return std::unexpected(Http_failure{Http_failure::Kind::Status, head->status, lines.next_line().value_or("")});
  }
  on_response(head->status, head->head, lines);
  // Only what the handler read is judged: if it returns before reaching a broken part of the body,
  // the result is success.
  if (lines.failure()) return std::unexpected(*lines.failure());
  return {};
}

}  // namespace vey::Http_client
