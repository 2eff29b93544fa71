#include "platform/html/html_nesting.hpp"

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/text.hpp"

namespace vey::Html {

namespace {

using names = std::unordered_set<std::string_view>;

const names& void_elements() {
  static const names n{"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
                       "input", "keygen", "link", "meta", "param", "source", "track", "wbr"};
  return n;
}

const names& raw_text_elements() {
  static const names n{"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"};
  return n;
}

// Start tags that close an open p.
const names& p_closers() {
  static const names n{"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div",
                       "dl", "fieldset", "figcaption", "figure", "footer", "form", "header", "hgroup", "main",
                       "menu", "nav", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6",
                       "pre", "listing", "table", "li", "dd", "dt", "plaintext"};
  return n;
}

bool is_heading(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

using Text::lower_ascii;
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

class open_stack {
 public:
  std::size_t depth() const { return stack_.size(); }

  void push(const std::string& name) {
    stack_.push_back(name);
    ++count_[name];
  }
  bool has(const std::string& name) const {
    auto it = count_.find(name);
    return it != count_.end() && it->second > 0;
  }
  const std::string* top() const { return stack_.empty() ? nullptr : &stack_.back(); }
  void pop() {
    --count_[stack_.back()];
    stack_.pop_back();
  }
  // Pops up to and including the nearest open element named in `set`, when
  // one is open.
  void close_any(std::initializer_list<std::string_view> set) {
    bool open = false;
    for (auto name : set) open = open || has(std::string(name));
    while (open && !stack_.empty()) {
      std::string name = stack_.back();
      pop();
      for (auto n : set)
        if (n == name) return;
    }
  }

 private:
  std::vector<std::string> stack_;
  std::unordered_map<std::string, int> count_;
};

void start_tag(open_stack& stack, const std::string& name, bool self_closing) {
  if (void_elements().contains(name)) return;
  bool foreign = name == "svg" || name == "math" || stack.has("svg") || stack.has("math");
  if (foreign && self_closing) return;
  if ((name == "html" || name == "head" || name == "body" || name == "form") && stack.has(name)) return;
  if (p_closers().contains(name)) stack.close_any({"p"});
  if (name == "li") stack.close_any({"li"});
  if (name == "dd" || name == "dt") stack.close_any({"dd", "dt"});
  if (name == "td" || name == "th") stack.close_any({"td", "th"});
  if (name == "tr") stack.close_any({"tr"});
  if (name == "thead" || name == "tbody" || name == "tfoot") stack.close_any({"thead", "tbody", "tfoot"});
  if (name == "a" || name == "nobr" || name == "button") stack.close_any({name});
  if (name == "option" || name == "optgroup") {
    if (stack.top() && *stack.top() == "option") stack.pop();
    if (name == "optgroup" && stack.top() && *stack.top() == "optgroup") stack.pop();
  }
  if (is_heading(name) && stack.top() && is_heading(*stack.top())) stack.pop();
  stack.push(name);
}

// The offset just past the '>' that ends the tag whose attributes start at
// `i`, skipping quoted attribute values; sets `self_closing`.
std::size_t tag_end(std::string_view html, std::size_t i, bool& self_closing) {
  char last = 0;
  while (i < html.size()) {
    char c = html[i];
    if ((c == '"' || c == '\'') && last == '=') {
      auto close = html.find(c, i + 1);
      if (close == std::string_view::npos) return html.size();
      i = close + 1;
      last = c;
      continue;
    }
    if (c == '>') {
      self_closing = last == '/';
      return i + 1;
    }
    if (!is_space(c)) last = c;
    ++i;
  }
  return i;
}

// The offset of the end tag "</name" (any case) at or after `i`, or the end.
std::size_t raw_text_end(std::string_view html, std::size_t i, const std::string& name) {
  while ((i = html.find("</", i)) != std::string_view::npos) {
    bool same = i + 2 + name.size() <= html.size();
    for (std::size_t k = 0; same && k < name.size(); ++k) same = lower_ascii(html[i + 2 + k]) == name[k];
    if (same) return i;
    i += 2;
  }
  return html.size();
}

}  // namespace

std::size_t estimated_depth(std::string_view html, std::size_t limit) {
  open_stack stack;
  std::size_t deepest = 0;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos && i + 1 < html.size()) {
    if (html.substr(i, 4) == "<!--") {
      auto close = html.find("-->", i + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    char c = html[i + 1];
    if (c == '!' || c == '?') {
      auto close = html.find('>', i);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    bool end = c == '/';
    std::size_t k = i + 1 + (end ? 1 : 0);
    if (k >= html.size() || !is_alpha(html[k])) {
      ++i;
      continue;
    }
    std::string name;
    while (k < html.size() && !is_space(html[k]) && html[k] != '/' && html[k] != '>') name += lower_ascii(html[k++]);
    bool self_closing = false;
    i = tag_end(html, k, self_closing);
    if (end) {
      if (stack.has(name)) stack.close_any({name});
      continue;
    }
    start_tag(stack, name, self_closing);
    deepest = std::max(deepest, stack.depth());
    if (deepest > limit) return deepest;
    if (raw_text_elements().contains(name) && !self_closing) {
      i = raw_text_end(html, i, name);
      stack.close_any({name});
    }
  }
  return deepest;
}

}  // namespace vey::Html
