#include "platform/html/html_nesting.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/html/html.hpp"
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

// Start tags that are dropped outside a table.
const names& table_parts() {
  static const names n{"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"};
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

// Weight of an element the parser makes without a tag of its own, besides the
// text of the attributes it copies.
constexpr std::size_t kElementWeight = 128;
// Steps of comparing a new formatting element with a listed one, attributes
// and all, against one step of a search.
constexpr std::size_t kComparisonWeight = 16;

// The stack of open elements with the list of active formatting elements, as
// far as they decide how deep the stack grows and how much the parser does.
// Where the parser's rules are only approximated, the approximation keeps at
// least as many elements open and charges at least as much.
class open_stack {
 public:
  explicit open_stack(const markup_limits& limits) : limits_(limits) {}

  const markup_estimate& estimate() const { return estimate_; }
  bool passed() const { return passed_limit(estimate_, limits_).has_value(); }
  const std::string* top() const { return stack_.empty() ? nullptr : &stack_.back().name; }
  bool has(std::string_view name) const {
    auto it = count_.find(name);
    return it != count_.end() && it->second > 0;
  }

  // Any tag: the parser compares each attribute with those before it.
  void attributes(std::size_t n) {
    estimate_.attributes = std::max(estimate_.attributes, n);
    estimate_.steps += n * (n > 0 ? n - 1 : 0) / 2;
  }

  // A start tag: `attributes` is its raw text after the name.
  void start_tag(const std::string& name, std::string_view attributes, bool self_closing) {
    bool foreign = name == "svg" || name == "math" || has("svg") || has("math");
    if (foreign && self_closing) return;
    if ((name == "html" || name == "head" || name == "body" || name == "form") && has(name)) return;
    // Parts of a table outside one are dropped.
    if (table_parts().contains(name) && !has("table") && !has("template")) return;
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
    if (!non_reopening_tags().contains(name)) reopen_formatting(1);
    if (name == "nobr" && in_scope({"nobr"}, scope_boundaries())) {
      close_formatting("nobr");
      reopen_formatting(1);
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
      reopen_formatting(1);  // read as <br>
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

  // Text of `length` bytes reopens closed formatting elements; the parser
  // looks for the last of them in the stack at every character.
  void text(std::size_t length) { reopen_formatting(length); }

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
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::uint64_t push(const std::string& name) { return insert(stack_.size(), name); }
  std::uint64_t insert(std::size_t at, const std::string& name) {
    std::uint64_t id = ++last_id_;
    estimate_.steps += stack_.size() - at;
    stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(at), {name, id});
    ++count_[name];
    open_.resize(id + 1);
    open_[id] = true;
    estimate_.depth = std::max(estimate_.depth, stack_.size());
    return id;
  }
  void pop() { erase(stack_.size() - 1); }
  void erase(std::size_t at) {
    std::string name = std::move(stack_[at].name);
    open_[stack_[at].id] = false;
    estimate_.steps += stack_.size() - at;
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(at));
    --count_[name];
    if (marker_elements().contains(name)) clear_to_marker();
  }
  // Searched from the top.
  std::size_t position_of(std::uint64_t id) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      ++estimate_.steps;
      if (stack_[i].id == id) return i;
    }
    return npos;
  }
  // What the parser pays to find an element in the stack: it searches from
  // the bottom.
  void charge_lookup(std::size_t at, std::size_t times) {
    estimate_.steps += times * (at == npos ? stack_.size() : at + 1);
  }

  // The position of the nearest open element named in `set`, when no boundary
  // lies between it and the top.
  std::size_t find_in_scope(std::initializer_list<std::string_view> set, const names& boundaries) {
    bool open = false;
    for (auto n : set) open = open || has(n);
    if (!open) return npos;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      ++estimate_.steps;
      for (auto n : set)
        if (stack_[i].name == n) return i;
      if (boundaries.contains(stack_[i].name)) return npos;
    }
    return npos;
  }
  bool in_scope(std::initializer_list<std::string_view> set, const names& boundaries) {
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
      ++estimate_.steps;
      if (stack_[i].name == name) return pop_through(i);
      if (special_elements().contains(stack_[i].name)) return;
    }
  }
  // A select closes when nothing but options lie above it.
  void close_select() {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      ++estimate_.steps;
      if (stack_[i].name == "select") return pop_through(i);
      if (stack_[i].name != "option" && stack_[i].name != "optgroup") return;
    }
  }

  // The entries after the last marker start here.
  std::size_t after_marker() {
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      ++estimate_.steps;
      if (formatting_[i].name.empty()) return i + 1;
    }
    return 0;
  }
  void clear_to_marker() {
    while (!formatting_.empty()) {
      bool marker = formatting_.back().name.empty();
      formatting_.pop_back();
      if (marker) return;
    }
  }
  void erase_entry(std::size_t entry) {
    estimate_.steps += formatting_.size() - entry;
    formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(entry));
  }
  // A fourth entry of the same name and attributes drops the earliest.
  void add_formatting(const std::string& name, std::string_view attributes, std::uint64_t id) {
    std::size_t same = 0;
    std::size_t earliest = npos;
    for (std::size_t i = formatting_.size(), first = after_marker(); i-- > first;) {
      estimate_.steps += kComparisonWeight;
      if (formatting_[i].name == name && formatting_[i].attributes == attributes) {
        ++same;
        earliest = i;
      }
    }
    if (same >= 3) erase_entry(earliest);
    formatting_.push_back({name, std::string(attributes), id});
  }
  // The parser makes an element for the entry, copying its attributes.
  void make_implied(const formatting& entry) { estimate_.implied += kElementWeight + entry.attributes.size(); }
  // The closed formatting elements after the last marker open again, in
  // order; then the parser finds the last entry's element in the stack at
  // each of `lookups` tokens.
  void reopen_formatting(std::size_t lookups) {
    if (formatting_.empty() || formatting_.back().name.empty()) return;
    std::size_t from = formatting_.size();
    while (from > 0 && !formatting_[from - 1].name.empty() && !open_[formatting_[from - 1].id]) {
      ++estimate_.steps;
      --from;
    }
    for (std::size_t i = from; i < formatting_.size() && !passed(); ++i) {
      make_implied(formatting_[i]);
      formatting_[i].id = push(formatting_[i].name);
    }
    if (passed()) return;
    charge_lookup(position_of(formatting_.back().id), lookups);
  }
  // The nearest entry of the name after the last marker.
  std::size_t formatting_entry(std::string_view name) {
    for (std::size_t i = formatting_.size(), first = after_marker(); i-- > first;) {
      ++estimate_.steps;
      if (formatting_[i].name == name) return i;
    }
    return npos;
  }
  // A new a (nobr) while one is still listed: the parser mends as for its end
  // tag, then the old element leaves the list and the stack if still there.
  void close_formatting(const std::string& name) {
    std::size_t entry = formatting_entry(name);
    if (entry == npos) return;
    std::uint64_t id = formatting_[entry].id;
    end_formatting(name);
    if (std::size_t left = entry_of(id); left != npos) erase_entry(left);
    if (std::size_t at = open_[id] ? position_of(id) : npos; at != npos) erase(at);
  }
  // The end tag of a formatting element; false when it has no entry (then it
  // is handled as any other end tag). With a special element (a block) above
  // it, the parser copies the formatting element, and up to three formatting
  // elements between, to close it around the block, and tries again with the
  // copy, eight times at most. Here the copy takes the formatting element's
  // place in the list and opens just above the block; the elements between
  // stay open.
  bool end_formatting(const std::string& name) {
    std::size_t entry = formatting_entry(name);
    if (entry == npos) return false;
    // An element of the name on top that the list no longer holds just closes.
    if (top() && *top() == name && !listed(stack_.back().id)) {
      pop();
      return true;
    }
    for (int round = 0; round < 8 && entry != npos && !passed(); ++round, entry = formatting_entry(name)) {
      std::size_t at = position_of(formatting_[entry].id);
      charge_lookup(at, 1);
      if (at == npos) {
        erase_entry(entry);
        return true;
      }
      if (!in_scope({name}, scope_boundaries())) return true;
      std::size_t block = special_above(at);
      if (block == npos) {
        erase_entry(entry);
        pop_through(at);
        return true;
      }
      for (std::size_t i = block, copies = 0; i-- > at + 1 && copies < 3 && !passed();) {
        if (std::size_t between = entry_of(stack_[i].id); between != npos) {
          make_implied(formatting_[between]);
          ++copies;
        }
      }
      make_implied(formatting_[entry]);
      erase(at);
      formatting_[entry].id = insert(block, name);
    }
    return true;
  }
  // The list entry standing for the element, or npos.
  std::size_t entry_of(std::uint64_t id) {
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      ++estimate_.steps;
      if (formatting_[i].id == id && !formatting_[i].name.empty()) return i;
    }
    return npos;
  }
  bool listed(std::uint64_t id) { return entry_of(id) != npos; }
  // The first special element above `at`, or npos.
  std::size_t special_above(std::size_t at) {
    for (std::size_t i = at + 1; i < stack_.size(); ++i) {
      ++estimate_.steps;
      if (special_elements().contains(stack_[i].name)) return i;
    }
    return npos;
  }

  markup_limits limits_;
  markup_estimate estimate_;
  std::uint64_t last_id_ = 0;
  std::vector<element> stack_;
  std::unordered_map<std::string, int, name_hash, std::equal_to<>> count_;  // open elements per name
  std::vector<bool> open_;                                                  // by id: on the stack
  std::vector<formatting> formatting_;
};

// The end of the tag whose attributes start at `i`, read as the parser's
// tokenizer reads it: the offset just past its '>' (the end of the page when
// it has none), whether it closes itself, and how many attributes it has.
struct tag_end_of {
  std::size_t end;
  bool self_closing = false;
  std::size_t attributes = 0;
};
tag_end_of tag_end(std::string_view html, std::size_t i) {
  enum class state { before_name, name, after_name, before_value, unquoted, after_quoted, self_closing };
  tag_end_of tag{html.size()};
  state s = state::before_name;
  for (; i < html.size(); ++i) {
    char c = html[i];
    bool space = is_space(c);
    switch (s) {
      case state::before_name:
      case state::after_name:
        if (space) break;
        if (c == '/') {
          s = state::self_closing;
        } else if (c == '>') {
          tag.end = i + 1;
          return tag;
        } else if (c == '=' && s == state::after_name) {
          s = state::before_value;
        } else {
          ++tag.attributes;
          s = state::name;
        }
        break;
      case state::name:
        if (space) s = state::after_name;
        if (c == '/') s = state::self_closing;
        if (c == '=') s = state::before_value;
        if (c == '>') {
          tag.end = i + 1;
          return tag;
        }
        break;
      case state::before_value:
        if (space) break;
        if (c == '"' || c == '\'') {
          auto close = html.find(c, i + 1);
          if (close == std::string_view::npos) return tag;
          i = close;
          s = state::after_quoted;
        } else if (c == '>') {
          tag.end = i + 1;
          return tag;
        } else {
          s = state::unquoted;
        }
        break;
      case state::unquoted:
        if (space) s = state::before_name;
        if (c == '>') {
          tag.end = i + 1;
          return tag;
        }
        break;
      case state::after_quoted:
      case state::self_closing:
        if (c == '>') {
          tag.self_closing = s == state::self_closing;
          tag.end = i + 1;
          return tag;
        }
        if (space || s == state::self_closing || c != '/') {
          s = state::before_name;
          if (!space) --i;  // read again as the start of an attribute
        } else {
          s = state::self_closing;
        }
        break;
    }
  }
  return tag;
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

markup_limits limits_for(std::size_t bytes) {
  constexpr std::size_t MiB = 1024 * 1024;
  return {static_cast<std::size_t>(kMaxNesting), static_cast<std::size_t>(kMaxAttributes),
          4 * MiB + 32 * std::min(bytes, 96 * MiB / 32), (std::size_t{1} << 26) + 256 * bytes};
}

markup_estimate estimate_markup(std::string_view html, const markup_limits& limits) {
  open_stack stack(limits);
  std::size_t i = 0;
  std::size_t text_from = 0;  // where the text since the last tag starts
  auto text_until = [&](std::size_t end) {
    if (text_from < end) stack.text(end - text_from);
  };
  while (!stack.passed()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= html.size()) {
      text_until(html.size());
      break;
    }
    i = lt;
    if (html.substr(i, 4) == "<!--") {
      text_until(i);
      auto close = html.find("-->", i + 4);
      i = text_from = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    char c = html[i + 1];
    if (c == '!' || c == '?') {
      text_until(i);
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
    text_until(i);
    std::string name;
    while (k < html.size() && !is_space(html[k]) && html[k] != '/' && html[k] != '>') name += lower_ascii(html[k++]);
    tag_end_of tag = tag_end(html, k);
    i = text_from = tag.end;
    stack.attributes(tag.attributes);
    if (end) {
      stack.end_tag(name);
      continue;
    }
    stack.start_tag(name, html.substr(k, tag.end - k), tag.self_closing);
    if (raw_text_elements().contains(name) && !tag.self_closing && !stack.passed()) {
      i = text_from = raw_text_end(html, i, name);
      stack.close_raw_text(name);
    }
  }
  return stack.estimate();
}

std::optional<std::string> passed_limit(const markup_estimate& estimate, const markup_limits& limits) {
  if (estimate.depth > limits.depth) return "HTML nesting deeper than " + std::to_string(limits.depth) + " levels";
  if (estimate.attributes > limits.attributes)
    return "HTML element with more than " + std::to_string(limits.attributes) + " attributes";
  if (estimate.implied > limits.implied)
    return "HTML markup would make the parser copy more than " + std::to_string(limits.implied) + " bytes of elements";
  if (estimate.steps > limits.steps)
    return "HTML markup would take the parser more than " + std::to_string(limits.steps) + " steps";
  return std::nullopt;
}

}  // namespace vey::Html
