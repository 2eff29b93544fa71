#include "platform/html/html_nesting.hpp"

#include <cstdint>
#include <functional>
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

// Start tags that close an open p (a table does so only outside quirks mode,
// so it is left out).
const names& p_closers() {
  static const names n{"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div",
                       "dl", "fieldset", "figcaption", "figure", "footer", "form", "header", "hgroup", "main",
                       "menu", "nav", "ol", "p", "search", "section", "summary", "ul", "h1", "h2", "h3", "h4",
                       "h5", "h6", "pre", "listing", "li", "dd", "dt", "plaintext", "hr", "xmp"};
  return n;
}

// Elements at which the search for an li, dd or dt to close stops, and at
// which an end tag of another name is ignored.
const names& special_elements() {
  static const names n{"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote",
                       "body", "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir",
                       "div", "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame",
                       "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html",
                       "iframe", "img", "input", "keygen", "li", "link", "listing", "main", "marquee", "menu",
                       "meta", "nav", "noembed", "noframes", "noscript", "object", "ol", "p", "param", "plaintext",
                       "pre", "script", "search", "section", "select", "source", "style", "summary", "table",
                       "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul",
                       "wbr", "xmp", "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"};
  return n;
}

// Where a search "in scope" stops.
const names& scope_boundaries() {
  static const names n{"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
                       "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"};
  return n;
}
const names& button_scope_boundaries() {
  static const names n = [] {
    names b = scope_boundaries();
    b.insert("button");
    return b;
  }();
  return n;
}
const names& list_item_scope_boundaries() {
  static const names n = [] {
    names b = scope_boundaries();
    b.insert({"ol", "ul"});
    return b;
  }();
  return n;
}
// Where the search for an li, dd or dt to close stops.
const names& list_item_stops() {
  static const names n = [] {
    names b = special_elements();
    for (auto name : {"address", "div", "p"}) b.erase(name);
    return b;
  }();
  return n;
}
const names& table_scope_boundaries() {
  static const names n{"html", "table", "template"};
  return n;
}

// Elements the parser keeps in its list of active formatting elements and
// reopens where text or a tag follows after they were closed.
const names& formatting_elements() {
  static const names n{"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"};
  return n;
}
// Elements that put a marker in that list: what is opened inside them is not
// reopened outside.
const names& marker_elements() {
  static const names n{"applet", "object", "marquee", "template", "td", "th", "caption"};
  return n;
}
// Start tags that do not reopen closed formatting elements first.
const names& non_reopening_tags() {
  static const names n{"html", "head", "body", "frameset", "base", "basefont", "bgsound", "link", "meta", "noframes",
                       "script", "style", "template", "title", "address", "article", "aside", "blockquote",
                       "center", "details", "dialog", "dir", "div", "dl", "fieldset", "figcaption", "figure",
                       "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p", "search", "section",
                       "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "li", "dd",
                       "dt", "plaintext", "table", "hr", "textarea", "iframe", "noembed", "noscript", "caption",
                       "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr", "frame"};
  return n;
}
// End tags whose element is closed when it is open in (table) scope.
const names& scoped_end_tags() {
  static const names n{"address", "article", "aside", "blockquote", "button", "center", "details", "dialog", "dir",
                       "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing",
                       "main", "menu", "nav", "ol", "pre", "search", "section", "summary", "ul", "applet",
                       "marquee", "object", "form", "dd", "dt"};
  return n;
}
const names& table_end_tags() {
  static const names n{"table", "caption", "tbody", "tfoot", "thead", "tr", "td", "th"};
  return n;
}

bool is_heading(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

struct name_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Text::lower_ascii;
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The stack of open elements with the list of active formatting elements, as
// far as they decide how deep the stack grows. Where the parser's rules are
// only approximated, the approximation keeps at least as many elements open.
class open_stack {
 public:
  explicit open_stack(std::size_t limit) : limit_(limit) {}

  std::size_t deepest() const { return deepest_; }
  bool too_deep() const { return deepest_ > limit_; }
  const std::string* top() const { return stack_.empty() ? nullptr : &stack_.back().name; }
  bool has(std::string_view name) const {
    auto it = count_.find(name);
    return it != count_.end() && it->second > 0;
  }

  // A start tag: `attributes` is its raw text after the name.
  void start_tag(const std::string& name, std::string_view attributes, bool self_closing) {
    bool foreign = name == "svg" || name == "math" || has("svg") || has("math");
    if (foreign && self_closing) return;
    if ((name == "html" || name == "head" || name == "body" || name == "form") && has(name)) return;
    if (p_closers().contains(name)) close_in_scope({"p"}, button_scope_boundaries());
    if (name == "li") close_list_item({"li"});
    if (name == "dd" || name == "dt") close_list_item({"dd", "dt"});
    if (name == "td" || name == "th") close_in_scope({"td", "th"}, table_scope_boundaries());
    if (name == "tr") close_in_scope({"tr"}, table_scope_boundaries());
    if (name == "thead" || name == "tbody" || name == "tfoot")
      close_in_scope({"thead", "tbody", "tfoot"}, table_scope_boundaries());
    // Rows and cells straight in a table get the section (and row) implied.
    if ((name == "tr" || name == "td" || name == "th") && top() && *top() == "table") push("tbody");
    if ((name == "td" || name == "th") && top() && (*top() == "tbody" || *top() == "thead" || *top() == "tfoot"))
      push("tr");
    if (name == "button") close_in_scope({"button"}, scope_boundaries());
    if (name == "select" && has("select")) close_select();
    if (name == "table" && top() && *top() == "table") pop();
    if (name == "a") close_formatting("a");
    if (!non_reopening_tags().contains(name)) reopen_formatting();
    if (name == "nobr" && in_scope({"nobr"}, scope_boundaries())) {
      close_formatting("nobr");
      reopen_formatting();
    }
    if (name == "option" || name == "optgroup") {
      if (top() && *top() == "option") pop();
      if (name == "optgroup" && top() && *top() == "optgroup") pop();
    }
    if (is_heading(name) && top() && is_heading(*top())) pop();
    if (void_elements().contains(name)) return;
    std::uint64_t id = push(name);
    if (formatting_elements().contains(name)) add_formatting(name, attributes, id);
    if (marker_elements().contains(name)) formatting_.push_back({"", "", 0});
  }

  void end_tag(const std::string& name) {
    if (formatting_elements().contains(name) && end_formatting(name)) return;
    if (name == "br") {
      reopen_formatting();  // read as <br>
    } else if (name == "form") {
      // Only the form element itself leaves the stack.
      if (std::size_t at = find_in_scope({"form"}, scope_boundaries()); at != npos) erase(at);
    } else if (name == "p") {
      close_in_scope({"p"}, button_scope_boundaries());
    } else if (name == "li") {
      close_in_scope({"li"}, list_item_scope_boundaries());
    } else if (is_heading(name)) {
      close_in_scope({"h1", "h2", "h3", "h4", "h5", "h6"}, scope_boundaries());
    } else if (scoped_end_tags().contains(name)) {
      close_in_scope({name}, scope_boundaries());
    } else if (table_end_tags().contains(name)) {
      close_in_scope({name}, table_scope_boundaries());
    } else if (name == "select") {
      if (has("select")) close_select();
    } else if (name != "body" && name != "html") {
      close_unless_special(name);
    }
  }

  // Text reopens closed formatting elements.
  void text() { reopen_formatting(); }

  // A raw-text element's content was skipped: it closes.
  void close_raw_text(const std::string& name) {
    if (top() && *top() == name) pop();
  }

 private:
  struct element {
    std::string name;
    std::uint64_t id;
  };
  struct formatting {
    std::string name;  // "" for a marker
    std::string attributes;
    std::uint64_t id;  // the element standing for it (open or not)
  };

  std::uint64_t push(const std::string& name) {
    std::uint64_t id = ++last_id_;
    stack_.push_back({name, id});
    ++count_[name];
    open_.resize(id + 1);
    open_[id] = true;
    deepest_ = std::max(deepest_, stack_.size());
    return id;
  }
  void pop() { erase(stack_.size() - 1); }
  void erase(std::size_t at) {
    std::string name = std::move(stack_[at].name);
    open_[stack_[at].id] = false;
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(at));
    --count_[name];
    if (marker_elements().contains(name)) clear_to_marker();
  }
  std::size_t position_of(std::uint64_t id) const {
    for (std::size_t i = stack_.size(); i-- > 0;)
      if (stack_[i].id == id) return i;
    return npos;
  }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The position of the nearest open element named in `set`, when no boundary
  // lies between it and the top.
  std::size_t find_in_scope(std::initializer_list<std::string_view> set, const names& boundaries) const {
    bool open = false;
    for (auto n : set) open = open || has(n);
    if (!open) return npos;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      for (auto n : set)
        if (stack_[i].name == n) return i;
      if (boundaries.contains(stack_[i].name)) return npos;
    }
    return npos;
  }
  bool in_scope(std::initializer_list<std::string_view> set, const names& boundaries) const {
    return find_in_scope(set, boundaries) != npos;
  }
  void pop_through(std::size_t at) {
    while (stack_.size() > at) pop();
  }
  void close_in_scope(std::initializer_list<std::string_view> set, const names& boundaries) {
    if (std::size_t at = find_in_scope(set, boundaries); at != npos) pop_through(at);
  }
  // A new li (dd, dt) closes the nearest one unless a special element other
  // than address, div or p lies above it.
  void close_list_item(std::initializer_list<std::string_view> set) { close_in_scope(set, list_item_stops()); }
  // An end tag of another name closes the nearest element of that name
  // unless a special element lies above it.
  void close_unless_special(const std::string& name) {
    if (!has(name)) return;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].name == name) return pop_through(i);
      if (special_elements().contains(stack_[i].name)) return;
    }
  }
  // A select closes when nothing but options lie above it.
  void close_select() {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].name == "select") return pop_through(i);
      if (stack_[i].name != "option" && stack_[i].name != "optgroup") return;
    }
  }

  // The entries after the last marker start here.
  std::size_t after_marker() const {
    for (std::size_t i = formatting_.size(); i-- > 0;)
      if (formatting_[i].name.empty()) return i + 1;
    return 0;
  }
  void clear_to_marker() {
    while (!formatting_.empty()) {
      bool marker = formatting_.back().name.empty();
      formatting_.pop_back();
      if (marker) return;
    }
  }
  // A fourth entry of the same name and attributes drops the earliest.
  void add_formatting(const std::string& name, std::string_view attributes, std::uint64_t id) {
    std::size_t same = 0;
    std::size_t earliest = npos;
    for (std::size_t i = formatting_.size(), first = after_marker(); i-- > first;) {
      if (formatting_[i].name == name && formatting_[i].attributes == attributes) {
        ++same;
        earliest = i;
      }
    }
    if (same >= 3) formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(earliest));
    formatting_.push_back({name, std::string(attributes), id});
  }
  // The closed formatting elements after the last marker open again, in order.
  void reopen_formatting() {
    std::size_t from = formatting_.size();
    while (from > 0 && !formatting_[from - 1].name.empty() && !open_[formatting_[from - 1].id]) --from;
    for (std::size_t i = from; i < formatting_.size() && !too_deep(); ++i)
      formatting_[i].id = push(formatting_[i].name);
  }
  // The nearest entry of the name after the last marker.
  std::size_t formatting_entry(std::string_view name) const {
    for (std::size_t i = formatting_.size(), first = after_marker(); i-- > first;)
      if (formatting_[i].name == name) return i;
    return npos;
  }
  // Closes the formatting element of a new a (nobr) that one is still open:
  // with a special element above it only the element itself leaves the
  // stack, else everything above it too.
  void close_formatting(std::string_view name) {
    std::size_t entry = formatting_entry(name);
    if (entry == npos) return;
    std::uint64_t id = formatting_[entry].id;
    formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(entry));
    std::size_t at = position_of(id);
    if (at == npos) return;
    if (special_above(at)) {
      erase(at);
    } else {
      pop_through(at);
    }
  }
  // The end tag of a formatting element; false when it has no entry (then it
  // is handled as any other end tag). With a special element above it the
  // parser moves elements about without making the stack deeper: the stack is
  // left as it is.
  bool end_formatting(const std::string& name) {
    std::size_t entry = formatting_entry(name);
    if (entry == npos) return false;
    // An element of the name on top that the list no longer holds just closes.
    if (top() && *top() == name && !listed(stack_.back().id)) {
      pop();
      return true;
    }
    std::size_t at = position_of(formatting_[entry].id);
    if (at == npos) {
      formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(entry));
      return true;
    }
    if (!in_scope({name}, scope_boundaries()) || special_above(at)) return true;
    formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(entry));
    pop_through(at);
    return true;
  }
  bool listed(std::uint64_t id) const {
    for (const formatting& f : formatting_)
      if (f.id == id && !f.name.empty()) return true;
    return false;
  }
  bool special_above(std::size_t at) const {
    for (std::size_t i = at + 1; i < stack_.size(); ++i)
      if (special_elements().contains(stack_[i].name)) return true;
    return false;
  }

  std::size_t limit_;
  std::size_t deepest_ = 0;
  std::uint64_t last_id_ = 0;
  std::vector<element> stack_;
  std::unordered_map<std::string, int, name_hash, std::equal_to<>> count_;  // open elements per name
  std::vector<bool> open_;                                                  // by id: on the stack
  std::vector<formatting> formatting_;
};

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
  open_stack stack(limit);
  std::size_t i = 0;
  std::size_t text_from = 0;  // where the text since the last tag starts
  while (!stack.too_deep()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= html.size()) {
      if (text_from < html.size()) stack.text();
      break;
    }
    i = lt;
    if (html.substr(i, 4) == "<!--") {
      if (text_from < i) stack.text();
      auto close = html.find("-->", i + 4);
      i = text_from = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    char c = html[i + 1];
    if (c == '!' || c == '?') {
      if (text_from < i) stack.text();
      auto close = html.find('>', i);
      i = text_from = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    bool end = c == '/';
    std::size_t k = i + 1 + (end ? 1 : 0);
    if (k >= html.size() || !is_alpha(html[k])) {
      ++i;  // a '<' that starts no tag is text
      continue;
    }
    if (text_from < i) stack.text();
    std::string name;
    while (k < html.size() && !is_space(html[k]) && html[k] != '/' && html[k] != '>') name += lower_ascii(html[k++]);
    bool self_closing = false;
    std::size_t attributes = k;
    i = text_from = tag_end(html, k, self_closing);
    if (end) {
      stack.end_tag(name);
      continue;
    }
    stack.start_tag(name, html.substr(attributes, i - attributes), self_closing);
    if (raw_text_elements().contains(name) && !self_closing && !stack.too_deep()) {
      i = text_from = raw_text_end(html, i, name);
      stack.close_raw_text(name);
    }
  }
  return stack.deepest();
}

}  // namespace vey::Html
