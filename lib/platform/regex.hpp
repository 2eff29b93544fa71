// Regular expressions in the system's own dialect, matched in linear time.
//
// Patterns come from models, hosts and configuration, so matching never
// backtracks: time grows linearly with pattern and text size. Compiling is
// linear in the pattern too.
//
// The dialect, byte by byte (the text is bytes; no encoding is assumed):
//   \( \)      a capturing group, numbered 1, 2, ... by its opening
//   \|         separates alternatives (lowest precedence)
//   * + ?      postfix: zero or more, one or more, zero or one; always greedy.
//              Stacked operators apply in turn ("a*?" is "a*" made optional,
//              never a lazy form). With nothing before it (at the start, after
//              \( or after \|) the character is literal.
//   .          any byte except a newline
//   ^ $        start of the text or after any newline; end of the text or
//              before any newline
//   [...]      a byte class: "^" first negates, "]" first (after any "^") is a
//              member, "x-y" a range (y before x is an error), "-" first or
//              last a member. Inside the brackets every other byte,
//              backslash included, stands for itself. A negated class
//              matches newlines too.
//   \b         a word boundary (words: ASCII letters, digits and "_")
//   \\         a backslash
//   \c         for any other byte c (e.g. \. \* \[ \$ \^): the byte c itself;
//              so "\n" is the letter n, and a newline is written as the byte
//              itself (any byte at all: "\(.\|<newline>\)")
//   \ at end   a backslash
//   ( ) | { }  ordinary characters, like every byte not named above
//   \1 .. \9   back-references: refused (they cannot run in linear time)
// A case-insensitive pattern folds ASCII letters only, so bytes of multi-byte
// UTF-8 sequences never match each other by accident.
//
// Matching is leftmost, and among matches starting there the one a
// backtracking matcher would find first (greedy operators, left alternatives
// preferred); a group inside a repetition reports its last iteration.
//
// A compiled Regex is an immutable value: cheap to copy, and any number of
// threads may use one at once.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace vey {

class Regex {
 public:
  enum class Case { Sensitive, Insensitive };

  // Byte offsets [begin, end) into the text that was searched.
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const Span&) const = default;
  };

  // One match: groups[0] is the whole match, groups[n] group n, empty where
  // that group took no part in the match.
  struct Match {
    std::vector<std::optional<Span>> groups;

    std::size_t begin() const { return groups[0]->begin; }
    std::size_t end() const { return groups[0]->end; }
    // Group n's bytes within `text` (the text that was searched); an empty
    // view when the group took no part or n is out of range.
    std::string_view group(std::string_view text, std::size_t n) const;
  };

  // Compiles `pattern`. Fails with a message (unclosed group or class,
  // reversed range, stray "\)", back-reference, pattern over 64 KiB or too
  // large to compile) and never prints anything.
  static std::expected<Regex, std::string> compile(std::string_view pattern,
                                                   Case letter_case = Case::Sensitive);

  // `literal` written as a pattern that matches exactly that text.
  static std::string quote(std::string_view literal);

  // Number of capturing groups (not counting the whole match).
  int group_count() const;

  // Whether the pattern matches anywhere in text[from..]. `^`, `$` and `\b`
  // look at the bytes before `from`, so resuming a scan keeps their meaning.
  // A `from` past the end finds nothing.
  bool search(std::string_view text, std::size_t from = 0) const;
  // The first match in text[from..], with its groups.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const;

  // Whether the pattern matches starting exactly at `at` (the match need not
  // reach the end of the text).
  bool matches_at(std::string_view text, std::size_t at = 0) const;
  std::optional<Match> match_at(std::string_view text, std::size_t at = 0) const;

  // Every match, left to right, not overlapping. After an empty match the
  // scan moves one byte on; a match may be empty right after a non-empty one.
  std::vector<Match> find_all(std::string_view text) const;

  // `text` with every match (as find_all finds them) replaced by `replacement`,
  // a template in which "\0".."\9" stand for that group's text (empty when
  // the group took no part) and "\\" for one backslash. Fails without
  // replacing anything when the template holds another backslash sequence, a
  // lone trailing backslash or a group the pattern does not have.
  std::expected<std::string, std::string> replace_all(std::string_view text,
                                                      std::string_view replacement) const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::optional<Match> run(std::string_view text, std::size_t from, bool anchored) const;
  bool test(std::string_view text, std::size_t from, bool anchored) const;

  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace vey
