// What the converter reads for link references: a reference's target and
// title at each use of its label.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rag/markdown_html.hpp"
#include "rag/markdown_html_syntax.hpp"

namespace vey::Markdown_html {

namespace {

using Syntax::is_blank;
using Syntax::is_inline_blank;
using Syntax::is_line_end;

// The first offset at or after `from` where `stop` holds (the end when none).
// Searches from offsets that grow reuse the last answer, so a run of them
// passes each byte about once.
template <class Stop>
class forward_search {
 public:
  forward_search(std::string_view text, Stop stop) : text_(text), stop_(stop) {}

  std::size_t operator()(std::size_t from) {
    if (from < from_ || from > found_) {
      from_ = from;
      found_ = from;
      while (found_ < text_.size() && !stop_(text_, found_)) ++found_;
    }
    return found_;
  }

 private:
  std::string_view text_;
  Stop stop_;
  std::size_t from_ = 1;
  std::size_t found_ = 0;
};

// True when the byte at `at` follows an odd run of backslashes.
bool escaped(std::string_view text, std::size_t at) {
  std::size_t slashes = 0;
  while (at > slashes && text[at - slashes - 1] == '\\') ++slashes;
  return slashes % 2 == 1;
}

// Whether the bracketed text that opens at `open` may be the label of a full
// reference: the converter looks a "[...]" or "![...]" right after a "]" up
// as the label of the bracketed text before it, whatever follows.
bool after_link_text(std::string_view text, std::size_t open) {
  return (open >= 1 && text[open - 1] == ']') || (open >= 2 && text[open - 1] == '!' && text[open - 2] == ']');
}

using stop = bool (*)(std::string_view, std::size_t);

bool line_ends_at(std::string_view text, std::size_t at) { return is_line_end(text[at]); }

// The bytes of target and title a definition whose ":" stands at `colon`
// could give: a target on that line or the next, then a title opening on
// the same line as the target or the next and closing before a blank line
// (lines inside a block quote start with its markers).
class definitions {
 public:
  explicit definitions(std::string_view text)
      : text_(text),
        space_(text, [](std::string_view t, std::size_t i) { return static_cast<unsigned char>(t[i]) <= ' '; }),
        blank_line_(text, [](std::string_view t, std::size_t i) {
          if (t[i] != '\n') return false;
          std::size_t j = i + 1;
          while (j < t.size() && (is_blank(t[j]) || t[j] == '\r')) ++j;
          return j >= t.size() || t[j] == '\n';
        }),
        quote_(text, [](std::string_view t, std::size_t i) { return t[i] == '"' && !escaped(t, i); }),
        apostrophe_(text, [](std::string_view t, std::size_t i) { return t[i] == '\'' && !escaped(t, i); }),
        parenthesis_(text, [](std::string_view t, std::size_t i) { return t[i] == ')' && !escaped(t, i); }) {}

  std::size_t extent(std::size_t colon) {
    std::size_t at = skip_to_next_line(colon + 1);
    std::size_t target_end = target(at);
    std::size_t target = target_end - at;
    at = skip_to_next_line(target_end);
    if (at >= text_.size()) return target;
    std::size_t close = text_.size();
    if (text_[at] == '"') close = quote_(at + 1);
    if (text_[at] == '\'') close = apostrophe_(at + 1);
    if (text_[at] == '(') close = parenthesis_(at + 1);
    if (close >= text_.size() || close > blank_line_(at)) return target;
    return target + close - at + 1;
  }

 private:
  // Past blanks, one line end, and the blanks and quote markers that start
  // the next line.
  std::size_t skip_to_next_line(std::size_t at) {
    while (at < text_.size() && is_blank(text_[at])) ++at;
    if (at < text_.size() && text_[at] == '\r') ++at;
    if (at >= text_.size() || text_[at] != '\n') return at;
    ++at;
    while (at < text_.size() && (is_blank(text_[at]) || text_[at] == '>')) ++at;
    return at;
  }
  // The end of the target starting at `at`: "<...>" on one line, or the bytes
  // up to the next space or control character.
  std::size_t target(std::size_t at) {
    if (at < text_.size() && text_[at] == '<') {
      std::size_t close = text_.find_first_of(">\n", at + 1);
      if (close != std::string_view::npos && text_[close] == '>') return close + 1;
    }
    return space_(at);
  }

  std::string_view text_;
  forward_search<stop> space_, blank_line_, quote_, apostrophe_, parenthesis_;
};

}  // namespace

namespace {

// Calls `visit(from, close, next)` for each bracketed text of the Markdown
// that may be a label (opening at `from`, closing at `close`, `next` the byte
// after it, '\0' at the end), bracketed texts within it and escaped brackets
// left out.
template <class Visit>
void for_each_bracketed(std::string_view markdown, Visit visit) {
  std::size_t open = std::string_view::npos;  // the last "[" with no bracket after it
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    const char c = markdown[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      open = i;
    } else if (c == ']' && open != std::string_view::npos) {
      visit(open, i, i + 1 < markdown.size() ? markdown[i + 1] : '\0');
      open = std::string_view::npos;
    }
  }
}

// The longest definition of each label key, filed by the key's hash: keys
// whose hashes are equal count as one, which can only add to the estimate.
class longest_definitions {
 public:
  explicit longest_definitions(std::string_view markdown) {
    definitions defined(markdown);
    for_each_bracketed(markdown, [&](std::size_t from, std::size_t close, char next) {
      if (next != ':') return;
      const std::string key = label_key(markdown.substr(from + 1, close - from - 1));
      if (!key.empty()) longest_.push_back({hash(key), defined.extent(close + 1)});
    });
    std::sort(longest_.begin(), longest_.end());
    // The last of each hash is its longest.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < longest_.size(); ++i)
      if (i + 1 == longest_.size() || longest_[i + 1].first != longest_[i].first) longest_[kept++] = longest_[i];
    longest_.resize(kept);
  }

  bool empty() const { return longest_.empty(); }

  // The longest definition of the key, 0 when there is none.
  std::size_t of(const std::string& key) const {
    const std::size_t h = hash(key);
    auto it = std::lower_bound(longest_.begin(), longest_.end(), std::pair{h, std::size_t{0}});
    return it != longest_.end() && it->first == h ? it->second : 0;
  }

 private:
  static std::size_t hash(const std::string& key) { return std::hash<std::string>{}(key); }

  std::vector<std::pair<std::size_t, std::size_t>> longest_;  // (hash, bytes)
};

}  // namespace

std::size_t reference_bytes(std::string_view markdown) {
  const longest_definitions longest(markdown);
  if (longest.empty()) return 0;
  forward_search<stop> line_end(markdown, &line_ends_at);
  std::size_t bytes = 0;
  for_each_bracketed(markdown, [&](std::size_t from, std::size_t close, char next) {
    const std::string key = label_key(markdown.substr(from + 1, close - from - 1));
    if (key.empty()) return;  // no definition has a label without text
    if (next == '(' && !after_link_text(markdown, from) &&
        Syntax::inline_link(markdown, close + 1, line_end(close + 1)))
      return;
    bytes += longest.of(key);
  });
  return bytes;
}

}  // namespace vey::Markdown_html
