// The output of a shell command as the tool returns it: terminal escapes
// removed, then cut to a byte and a line limit with a marker saying how much
// was left out. The cleaner works on a stream and holds a bounded amount of
// it, so a command writing gigabytes costs no more memory than one writing
// the limit.
//
// Values are used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vey::Bash_output {

// What cutting a text needs of it: its first bytes (at most `cap`), its
// length, its newline count and its first and last bytes.
class summary {
 public:
  explicit summary(std::size_t cap) : cap_(cap) {}
  void append(std::string_view bytes);
  // Appends the text `other` summarises; `other`'s head must hold at least
  // as many bytes as this one still keeps.
  void append(const summary& other);

  const std::string& head() const { return head_; }
  std::size_t length() const { return length_; }
  // Lines, split at each newline, where a newline at the very start opens
  // no line and the final newline opens no empty last line: 'a\nb\n' has 2,
  // 'a\n\nb' 3, '' 0.
  std::size_t lines() const;

 private:
  std::size_t cap_;
  std::string head_;
  std::size_t length_ = 0;
  std::size_t newlines_ = 0;
  char first_ = 0;
  char last_ = 0;
};

// Lines of a whole text, as summary::lines counts them.
std::size_t line_count(std::string_view text);

// The text cut to `max_bytes` and `max_lines`, with the marker
// "\n[truncated: %d bytes / %d lines omitted]" and true; the text unchanged
// and false when it is within both limits. The byte cut moves back to the
// start of a UTF-8 character it would split; the line cut keeps the first
// `max_lines` lines of the byte-cut text joined with single newlines. The
// omitted lines are counted in the uncut text. `s` must have been made with
// a cap of at least max_bytes + 1.
std::pair<std::string, bool> truncate(std::size_t max_bytes, std::size_t max_lines, const summary& s);

// Removes terminal escapes from a stream, fed in chunks of any size: ESC '['
// [0-9;?]* letter; ESC ']' ... BEL (an OSC never ended by BEL is kept as
// text); ESC '=' and ESC '>'. The result is the same as removing every match
// of the whole stream scanned left to right; only its first `cap` bytes are
// kept (the rest is counted), and an unfinished sequence holds at most `cap`
// bytes of its own.
class ansi_cleaner {
 public:
  explicit ansi_cleaner(std::size_t cap, bool osc = true);
  ~ansi_cleaner();
  ansi_cleaner(const ansi_cleaner&) = delete;
  ansi_cleaner& operator=(const ansi_cleaner&) = delete;

  void feed(std::string_view bytes);
  // Ends the stream (an unfinished sequence is kept as text) and answers the
  // summary of the cleaned stream. Call once.
  summary finish();

 private:
  enum class state { Normal, Esc, Csi, Osc };
  void byte(char c);

  std::size_t cap_;
  bool osc_;  // whether ESC ']' opens a sequence (false: no BEL is to come)
  state state_ = state::Normal;
  summary out_;
  summary csi_;                          // ESC '[' and its parameters, kept if no letter ends them
  std::unique_ptr<ansi_cleaner> plain_;  // the rest cleaned as if no BEL ever came
};

}  // namespace vey::Bash_output
