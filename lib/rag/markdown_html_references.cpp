// What the converter reads and writes for link references: a reference's
// target and title at each use of its label, read twice and written once.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "rag/markdown_html.hpp"

namespace vey::Markdown_html {

namespace {

// The longest label a reference may have.
constexpr std::size_t kMaxLabel = 999;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\r'; }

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

// The label as the converter compares it, as far as ASCII goes: letters in
// lower case, each run of white space one space, none at either end. A label
// with other bytes may fold to anything ("" stands for it).
std::string label_key(std::string_view label) {
  std::string key;
  bool space = false;
  for (char c : label) {
    if (static_cast<unsigned char>(c) >= 0x80) return "";
    if (is_space(c)) {
      space = !key.empty();
      continue;
    }
    if (space) key += ' ';
    space = false;
    key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key.empty() ? std::string(1, '\0') : key;
}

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

  using stop = bool (*)(std::string_view, std::size_t);
  std::string_view text_;
  forward_search<stop> space_, blank_line_, quote_, apostrophe_, parenthesis_;
};

}  // namespace

std::size_t reference_bytes(std::string_view markdown) {
  std::unordered_map<std::string, std::size_t> uses;     // label key -> bracketed texts of it
  std::unordered_map<std::string, std::size_t> longest;  // label key -> longest definition of it
  definitions defined(markdown);
  std::size_t open = std::string_view::npos;  // the last "[" with no bracket after it
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    char c = markdown[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      open = i;
    } else if (c == ']' && open != std::string_view::npos) {
      std::string_view label = markdown.substr(open + 1, i - open - 1);
      open = std::string_view::npos;
      if (label.size() > kMaxLabel) continue;
      std::string key = label_key(label);
      ++uses[key];
      if (i + 1 < markdown.size() && markdown[i + 1] == ':')
        longest[key] = std::max(longest[key], defined.extent(i + 1));
    }
  }
  // A label beyond ASCII ("") may match a definition of any label, and a
  // definition of such a label any use.
  std::size_t all_uses = 0;
  std::size_t longest_of_all = 0;
  for (const auto& [key, n] : uses) all_uses += n;
  for (const auto& [key, bytes] : longest) longest_of_all = std::max(longest_of_all, bytes);
  auto of = [](const auto& table, const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? std::size_t{0} : it->second;
  };
  std::size_t bytes = of(uses, "") * longest_of_all + all_uses * of(longest, "");
  for (const auto& [key, most] : longest) bytes += of(uses, key) * most;
  return 3 * bytes;
}

}  // namespace vey::Markdown_html
