// What the converter reads for link references: a reference's target and
// title at each use of its label.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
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

// White space as the converter takes it in labels: ASCII blanks and line
// ends, and Unicode's space separators.
bool is_label_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character of the well-formed UTF-8 at `at`; `length` gets its bytes.
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
  length = Utf8::sequence_length(static_cast<unsigned char>(text[at]));
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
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

std::optional<std::string> label_key(std::string_view label) {
  if (!Utf8::is_valid(label)) return std::nullopt;
  const bool ascii = std::none_of(label.begin(), label.end(), [](char c) { return c & 0x80; });
  const std::string folded = ascii ? Text::lower_ascii(label) : Unicode::fold_case(label);
  std::string key;
  bool space = false;
  bool marker = false;
  for (std::size_t at = 0, length = 1; at < folded.size(); at += length) {
    const char32_t c = decode(folded, at, length);
    if (c == '>' || is_label_space(c)) {
      marker = marker || c == '>';
      space = !key.empty();
      continue;
    }
    if (space) key += ' ';
    space = false;
    key.append(folded, at, length);
  }
  return key.empty() && marker ? ">" : key;
}

std::size_t reference_bytes(std::string_view markdown) {
  std::unordered_map<std::string, std::size_t> uses;     // label key -> bracketed texts of it
  std::unordered_map<std::string, std::size_t> longest;  // label key -> longest definition of it
  std::size_t all_uses = 0;
  std::size_t longest_of_all = 0;
  // Labels that are not UTF-8 may match any other.
  std::size_t uses_of_any = 0;
  std::size_t longest_of_any = 0;
  definitions defined(markdown);
  forward_search<stop> line_end(markdown, &line_ends_at);
  std::size_t open = std::string_view::npos;  // the last "[" with no bracket after it
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    const char c = markdown[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      open = i;
    } else if (c == ']' && open != std::string_view::npos) {
      const std::size_t from = open;
      open = std::string_view::npos;
      const auto key = label_key(markdown.substr(from + 1, i - from - 1));
      if (key && key->empty()) continue;  // no definition has a label without text
      const char next = i + 1 < markdown.size() ? markdown[i + 1] : '\0';
      if (next == '(' && !after_link_text(markdown, from) && Syntax::inline_link(markdown, i + 1, line_end(i + 1))) continue;
      const std::size_t extent = next == ':' ? defined.extent(i + 1) : 0;
      ++all_uses;
      longest_of_all = std::max(longest_of_all, extent);
      if (!key) {
        ++uses_of_any;
        longest_of_any = std::max(longest_of_any, extent);
      } else {
        ++uses[*key];
        if (next == ':') longest[*key] = std::max(longest[*key], extent);
      }
    }
  }
  std::size_t bytes = uses_of_any * longest_of_all + all_uses * longest_of_any;
  for (const auto& [key, most] : longest) bytes += uses.at(key) * most;
  return bytes;
}

}  // namespace vey::Markdown_html
