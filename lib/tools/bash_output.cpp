/*
 * Cleans and cuts command output in bounded memory. Chunks go into the cleaner, which keeps its
 * state between calls, so an escape may be split across chunks; what survives lands in a summary
 * that stores only the head and counts the rest. Finishing flushes a sequence left open and hands
 * that summary over, and the final text with its marker is made from it. The line splitter and the
 * line counter must agree on what a line is, since the cut indexes the pieces of one by the count
 * of the other.
 */
#include "tools/bash_output.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace vey::Bash_output {

namespace {

constexpr char esc = '\x1b';
constexpr char bel = '\x07';

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_csi_parameter(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The pieces of `text` split at newlines, without the empty piece of a
// leading newline and the empty piece after the final newline.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // A text of one newline gives two empty pieces: the first goes here, the second below, which
  // leaves 0 lines, as summary::lines counts it.
  if (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------
// summary

void summary::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // Tests length_ and not head_, because with a cap of 0, as in line_count, the head stays empty.
  if (length_ == 0) first_ = bytes.front();
  last_ = bytes.back();
  length_ += bytes.size();
  newlines_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  if (head_.size() < cap_) head_.append(bytes.substr(0, cap_ - head_.size()));
}

void summary::append(const summary& other) {
  if (other.length_ == 0) return;
  if (length_ == 0) first_ = other.first_;
  last_ = other.last_;
  length_ += other.length_;
  newlines_ += other.newlines_;
  if (head_.size() < cap_) head_.append(std::string_view(other.head_).substr(0, cap_ - head_.size()));
}

std::size_t summary::lines() const {
  if (length_ == 0) return 0;
  // For '\na\n' the 2 newlines make 3 pieces; taking off the empty first and last ones leaves 1
  // line.
  std::size_t n = newlines_ + 1;
  if (first_ == '\n') --n;
  if (n > 0 && last_ == '\n') --n;
  return n;
}

std::size_t line_count(std::string_view text) {
  summary s(0);
  s.append(text);
  return s.lines();
}

std::pair<std::string, bool> truncate(std::size_t max_bytes, std::size_t max_lines, const summary& s) {
  const std::size_t len = s.length();
  const std::size_t n = s.lines();
  if (len <= max_bytes && n <= max_lines) return {s.head().substr(0, len), false};
  std::string_view cut(s.head());
  if (len > max_bytes) {
    // Looks at the first byte left out, which is why the head needs one byte beyond the limit.
    // With max_bytes 4 and "abc" followed by a three-byte character, byte 4 is a continuation, at
    // moves to 3 and only "abc" is kept. Three steps are enough, as a UTF-8 character has at most
    // four bytes.
    std::size_t at = max_bytes;
    for (int back = 0; back < 3 && at > 0 && at < cut.size() && is_continuation(cut[at]); ++back) --at;
    if (at < cut.size() && is_continuation(cut[at])) at = max_bytes;  // not UTF-8: cut where asked
    cut = cut.substr(0, at);
  }
  std::string kept;
  if (line_count(cut) > max_lines) {
    auto lines = split_lines(cut);
    for (std::size_t i = 0; i < max_lines; ++i) {
      if (i) kept += '\n';
      kept.append(lines[i]);
    }
  } else {
    kept.assign(cut);
  }
  // Both counts are taken against the whole stream: "a\nb\nc" cut to 2 lines keeps 3 of 5 bytes,
  // so 2 bytes and 1 line are reported. A text over the byte limit alone reports 0 lines.
  const std::size_t bytes_omitted = len > kept.size() ? len - kept.size() : 0;
  const std::size_t lines_omitted = n > max_lines ? n - max_lines : 0;
  kept += fmt::format("\n[truncated: {} bytes / {} lines omitted]", bytes_omitted, lines_omitted);
  return {std::move(kept), true};
}

// ---------------------------------------------------------------------------
// ansi_cleaner

ansi_cleaner::ansi_cleaner(std::size_t cap, bool osc) : cap_(cap), osc_(osc), out_(cap), csi_(cap) {}
ansi_cleaner::~ansi_cleaner() = default;

void ansi_cleaner::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (state_ == state::Normal) {
      // Plain text runs up to the next escape.
      auto e = bytes.find(esc);
      out_.append(bytes.substr(0, e));
      if (e == std::string_view::npos) return;
      state_ = state::Esc;
      bytes.remove_prefix(e + 1);
    } else if (state_ == state::Osc) {
      // Everything up to a BEL is either dropped with it, or, if none comes,
      // the text `plain_` makes of it.
      auto b = bytes.find(bel);
      plain_->feed(bytes.substr(0, b));
      if (b == std::string_view::npos) return;
      plain_.reset();
      state_ = state::Normal;
      bytes.remove_prefix(b + 1);
    } else {
      byte(bytes.front());
      bytes.remove_prefix(1);
    }
  }
}

void ansi_cleaner::byte(char c) {
  if (state_ == state::Esc) {
    if (c == '[') {
      csi_ = summary(cap_);
      csi_.append("\x1b[");
      state_ = state::Csi;
    } else if (c == ']' && osc_) {
      // With osc_ false the inner cleaner takes ESC ']' as text, so cleaners nest only one deep.
      // It is fed the opener first, because those two bytes belong to the text if no BEL comes.
      plain_ = std::make_unique<ansi_cleaner>(cap_, false);
      plain_->feed("\x1b]");
      state_ = state::Osc;
    } else if (c == '=' || c == '>') {
      state_ = state::Normal;
    } else {
      out_.append(std::string_view(&esc, 1));
      // Must come before c is fed again, or byte would call itself without end. c may be an ESC
      // that opens the next sequence: of ESC ESC "[m" the first ESC is kept and the rest removed.
      state_ = state::Normal;
      feed(std::string_view(&c, 1));
    }
    return;
  }
  // state::Csi
  if (is_csi_parameter(c)) {
    csi_.append(std::string_view(&c, 1));
  } else if (is_letter(c)) {
    state_ = state::Normal;
  } else {
    // csi_ and out_ have the same cap, so the head of csi_ holds enough bytes for this append.
    out_.append(csi_);
    state_ = state::Normal;
    feed(std::string_view(&c, 1));
  }
}

summary ansi_cleaner::finish() {
  switch (state_) {
    case state::Esc: out_.append(std::string_view(&esc, 1)); break;
    case state::Csi: out_.append(csi_); break;
    // The inner cleaner may be inside a sequence of its own, so it is finished too, before the
    // reset below destroys it.
    case state::Osc: out_.append(plain_->finish()); break;
    case state::Normal: break;
  }
  state_ = state::Normal;
  plain_.reset();
  return std::move(out_);
}

}  // namespace vey::Bash_output
