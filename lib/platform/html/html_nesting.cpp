#include "platform/html/html_nesting.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/html/html.hpp"
#include "platform/text.hpp"

namespace vey::Html {

namespace {

// How the parser's rules group elements; one bit each.
enum kind : std::uint32_t {
  kVoid = 1u << 0,          // opens nothing
  kRawText = 1u << 1,       // its content is text up to its end tag
  kClosesP = 1u << 2,       // its start tag closes an open p
  kSpecial = 1u << 3,       // stops the search for the element of another end tag
  kScope = 1u << 4,         // bounds a search in scope
  kButton = 1u << 5,        // bounds one in button scope too
  kList = 1u << 6,          // bounds one in list-item scope too
  kTableScope = 1u << 7,    // bounds a search in table scope
  kItemStop = 1u << 8,      // stops the search for an li, dd or dt to close
  kFormatting = 1u << 9,    // listed as active formatting, reopened after an early close
  kMarker = 1u << 10,       // puts a marker in that list
  kKeepsClosed = 1u << 11,  // its start tag does not reopen formatting first
  kScopedEnd = 1u << 12,    // its end tag closes it when open in scope
  kTableEnd = 1u << 13,     // its end tag closes it when open in table scope
  kTablePart = 1u << 14,    // its start tag is dropped outside a table
  kHeading = 1u << 15,
  kSearchesStack = 1u << 16,  // its start tag makes the parser search the whole stack
};

// Costs in the units of `steps`: about the time the parser takes to pass one
// entry of its stack looking for an element by identity (0.7 ns here). The
// figures were measured on pages that repeat one token thousands of times
// under thousands of open elements.
//
// An entry of the stack the parser passes looking for an element by identity.
constexpr std::size_t kLookupWeight = 1;
// An entry of the list of formatting elements it passes (3 ns measured).
constexpr std::size_t kListWeight = 4;
// An entry of the stack it passes checking that an element is open in scope
// (2.5 to 4 ns).
constexpr std::size_t kScopeWeight = 6;
// An entry of the stack a block's start tag passes looking for a p to close
// (3 to 5.5 ns).
constexpr std::size_t kBlockWeight = 8;
// An entry of the stack passed by the end tag of a heading, of a table part
// outside a table, or of another element, which stops at a special element
// (8 to 12 ns).
constexpr std::size_t kSearchWeight = 16;
// An entry of the stack it passes looking for a list item to close (15 to 42 ns).
constexpr std::size_t kItemSearchWeight = 64;
// A new formatting element compared with a listed one, attributes and all (10 ns).
constexpr std::size_t kComparisonWeight = 16;
// Two attributes of one tag compared for a duplicate name (11 ns).
constexpr std::size_t kAttributePairWeight = 16;
// Weight of an element the parser makes without a start tag of its own,
// besides the text of the attributes it copies.
constexpr std::size_t kElementWeight = 128;

// The tags the rules name, each with an id (from 1: 0 is a list marker) and
// its kinds.
struct tag_table {
  std::vector<std::string_view> names{""};
  std::vector<std::uint32_t> kinds{0};
  std::unordered_map<std::string_view, std::uint32_t> ids;

  std::uint32_t id(std::string_view name) {
    auto [it, added] = ids.emplace(name, static_cast<std::uint32_t>(names.size()));
    if (added) {
      names.push_back(name);
      kinds.push_back(0);
    }
    return it->second;
  }
  void add(std::uint32_t kind, std::initializer_list<std::string_view> tags) {
    for (auto name : tags) kinds[id(name)] |= kind;
  }
};

const tag_table& known_tags() {
  static const tag_table table = [] {
    tag_table t;
    t.add(kVoid, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input",
                  "keygen", "link", "meta", "param", "source", "track", "wbr"});
    t.add(kRawText, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
    // A table closes a p only outside quirks mode, so it is left out.
    t.add(kClosesP, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                     "fieldset", "figcaption", "figure", "footer", "form", "header", "hgroup", "main", "menu",
                     "nav", "ol", "p", "search", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6",
                     "pre", "listing", "li", "dd", "dt", "plaintext", "hr", "xmp"});
    t.add(kSpecial,
          {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
           "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt",
           "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3",
           "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li",
           "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object",
           "ol", "p", "param", "plaintext", "pre", "script", "search", "section", "select", "source", "style",
           "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr",
           "track", "ul", "wbr", "xmp", "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"});
    t.add(kScope, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi", "mo",
                   "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"});
    t.add(kButton, {"button"});
    t.add(kList, {"ol", "ul"});
    t.add(kTableScope, {"html", "table", "template"});
    for (std::uint32_t id = 1; id < t.names.size(); ++id)
      if ((t.kinds[id] & kSpecial) && t.names[id] != "address" && t.names[id] != "div" && t.names[id] != "p")
        t.kinds[id] |= kItemStop;
    t.add(kFormatting, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt",
                        "u"});
    t.add(kMarker, {"applet", "object", "marquee", "template", "td", "th", "caption"});
    t.add(kKeepsClosed,
          {"html", "head", "body", "frameset", "base", "basefont", "bgsound", "link", "meta", "noframes", "script",
           "style", "template", "title", "address", "article", "aside", "blockquote", "center", "details", "dialog",
           "dir", "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu",
           "nav", "ol", "p", "search", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
           "listing", "form", "li", "dd", "dt", "plaintext", "table", "hr", "textarea", "iframe", "noembed",
           "noscript", "caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr", "frame"});
    t.add(kScopedEnd, {"address", "article", "aside", "blockquote", "button", "center", "details", "dialog", "dir",
                       "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing",
                       "main", "menu", "nav", "ol", "pre", "search", "section", "summary", "ul", "applet",
                       "marquee", "object", "dd", "dt"});
    t.add(kTableEnd, {"table", "caption", "tbody", "tfoot", "thead", "tr", "td", "th"});
    t.add(kTablePart, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"});
    t.add(kHeading, {"h1", "h2", "h3", "h4", "h5", "h6"});
    // Searches for a template (html, body), a ruby (its annotations), a p
    // (table) or a select in scope.
    t.add(kSearchesStack, {"html", "body", "table", "template", "select", "rb", "rp", "rt", "rtc"});
    return t;
  }();
  return table;
}

struct name_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The ids of the tags the simulation names, and of every other tag seen.
class tags {
 public:
  tags() : known_(known_tags()) {}

  std::uint32_t id(std::string_view name) {
    if (auto it = known_.ids.find(name); it != known_.ids.end()) return it->second;
    auto next = static_cast<std::uint32_t>(known_.names.size() + other_.size());
    return other_.emplace(std::string(name), next).first->second;
  }
  std::uint32_t kinds(std::uint32_t id) const { return id < known_.kinds.size() ? known_.kinds[id] : 0; }
  // One more than the largest id given so far.
  std::size_t end() const { return known_.names.size() + other_.size(); }

 private:
  const tag_table& known_;
  std::unordered_map<std::string, std::uint32_t, name_hash, std::equal_to<>> other_;
};

using Text::lower_ascii;
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The stack of open elements with the list of active formatting elements, as
// far as they decide how deep the stack grows and how much the parser does.
// Where the parser's rules are only approximated, the approximation keeps at
// least as many elements open and charges at least as much. The stack never
// holds more than the depth limit allows (the estimate stops there), so each
// search here passes at most that many entries, and charges each at least as
// much as it costs here.
class open_stack {
 public:
  explicit open_stack(const markup_limits& limits) : limits_(limits) {
    const std::pair<std::uint32_t*, std::string_view> named[] = {
        {&P, "p"},           {&LI, "li"},         {&DD, "dd"},         {&DT, "dt"},     {&TD, "td"},
        {&TH, "th"},         {&TR, "tr"},         {&THEAD, "thead"},   {&TBODY, "tbody"}, {&TFOOT, "tfoot"},
        {&TABLE, "table"},   {&TEMPLATE, "template"}, {&BUTTON, "button"}, {&SELECT, "select"},
        {&OPTION, "option"}, {&OPTGROUP, "optgroup"}, {&A, "a"},   {&NOBR, "nobr"},   {&FORM, "form"},
        {&HTML, "html"},     {&HEAD, "head"},     {&BODY, "body"},     {&BR, "br"},     {&SVG, "svg"},
        {&MATH, "math"},     {&H1, "h1"},         {&H2, "h2"},         {&H3, "h3"},     {&H4, "h4"},
        {&H5, "h5"},         {&H6, "h6"}};
    for (auto [id, name] : named) *id = tags_.id(name);
  }

  const markup_estimate& estimate() const { return estimate_; }
  bool passed() const { return passed_limit(estimate_, limits_).has_value(); }

  // The id of a tag name (lower case).
  std::uint32_t tag(std::string_view name) { return tags_.id(name); }
  bool raw_text(std::uint32_t tag) const { return tags_.kinds(tag) & kRawText; }

  // Any tag: the parser compares each attribute's name with those before it.
  void attributes(std::size_t n) {
    estimate_.attributes = std::max(estimate_.attributes, n);
    charge(n * (n > 0 ? n - 1 : 0) / 2, kAttributePairWeight);
  }

  // A start tag: `attributes` is its raw text after the name.
  void start_tag(std::uint32_t name, std::string_view attributes, bool self_closing) {
    std::uint32_t kinds = tags_.kinds(name);
    bool foreign = name == SVG || name == MATH || has(SVG) || has(MATH);
    if (foreign && self_closing) return;
    if (kinds & kSearchesStack) charge(stack_.size(), kScopeWeight);
    if ((name == HTML || name == HEAD || name == BODY || name == FORM) && has(name)) return;
    // Parts of a table outside one are dropped.
    if ((kinds & kTablePart) && !has(TABLE) && !has(TEMPLATE)) return;
    if (kinds & kClosesP) close_in_scope({P}, kScope | kButton, kBlockWeight);
    if (name == LI) close_list_item({LI});
    if (name == DD || name == DT) close_list_item({DD, DT});
    if (name == TD || name == TH) close_in_scope({TD, TH}, kTableScope, kScopeWeight);
    if (name == TR) close_in_scope({TR}, kTableScope, kScopeWeight);
    if (name == THEAD || name == TBODY || name == TFOOT)
      close_in_scope({THEAD, TBODY, TFOOT}, kTableScope, kScopeWeight);
    // Rows and cells straight in a table get the section (and row) implied.
    if ((name == TR || name == TD || name == TH) && top_is(TABLE)) push(TBODY);
    if ((name == TD || name == TH) && (top_is(TBODY) || top_is(THEAD) || top_is(TFOOT))) push(TR);
    if (name == BUTTON) close_in_scope({BUTTON}, kScope, kScopeWeight);
    if (name == SELECT && has(SELECT)) close_select();
    if (name == TABLE && top_is(TABLE)) pop();
    if (name == A) close_formatting(A);
    if (!(kinds & kKeepsClosed)) reopen_formatting(1);
    if (name == NOBR && search({NOBR}, kScope, kScopeWeight) != npos) {
      close_formatting(NOBR);
      reopen_formatting(1);
    }
    if (name == OPTION || name == OPTGROUP) {
      if (top_is(OPTION)) pop();
      if (name == OPTGROUP && top_is(OPTGROUP)) pop();
    }
    if ((kinds & kHeading) && !stack_.empty() && (stack_.back().kinds & kHeading)) pop();
    if (kinds & kVoid) return;
    std::uint64_t id = push(name);
    if (name == BODY) body_ = id;
    if (kinds & kFormatting) add_formatting(name, attributes, id);
    if (kinds & kMarker) add_marker();
  }

  void end_tag(std::uint32_t name) {
    std::uint32_t kinds = tags_.kinds(name);
    if (kinds & kFormatting) {
      end_formatting(name);
    } else if (name == BR) {
      reopen_formatting(1);  // read as <br>
    } else if (name == FORM) {
      // Only the form element itself leaves the stack.
      if (std::size_t at = search({FORM}, kScope, kScopeWeight); at != npos) erase(at);
    } else if (name == P) {
      // Without a p to close, the parser makes an empty one.
      if (std::size_t at = search({P}, kScope | kButton, kScopeWeight); at != npos) pop_through(at);
      else estimate_.implied += kElementWeight;
    } else if (name == LI) {
      close_in_scope({LI}, kScope | kList, kScopeWeight);
    } else if (kinds & kHeading) {
      close_in_scope({H1, H2, H3, H4, H5, H6}, kScope, kSearchWeight);
    } else if (kinds & kScopedEnd) {
      close_in_scope({name}, kScope, kScopeWeight);
    } else if (kinds & kTableEnd) {
      close_in_scope({name}, kTableScope, kSearchWeight);
    } else if (name == SELECT && has(SELECT)) {
      close_select();
    } else if (name == BODY || name == HTML) {
      check_body();
    } else {
      close_unless_special(name);
    }
  }

  // Text of `length` bytes reopens closed formatting elements; the parser
  // looks for the last of them in the stack at every character.
  void text(std::size_t length) { reopen_formatting(length); }

  // A raw-text element's content was skipped: it closes.
  void close_raw_text(std::uint32_t name) {
    if (top_is(name)) pop();
  }

 private:
  // The kinds of elements at which the searches stop.
  static constexpr std::uint32_t kStops[] = {kSpecial, kScope, kScope | kButton, kScope | kList, kTableScope,
                                             kItemStop};
  static constexpr std::size_t kStopKinds = std::size(kStops);
  static std::size_t stop_index(std::uint32_t stops) {
    return static_cast<std::size_t>(std::find(std::begin(kStops), std::end(kStops), stops) - std::begin(kStops));
  }

  struct element {
    std::uint32_t tag;
    std::uint32_t kinds;
    std::uint64_t id;
    // For each of kStops: one more than the place of the nearest element at
    // or below this one where a search of that kind stops; 0 when none.
    std::array<std::uint32_t, kStopKinds> floor;
  };
  struct formatting {
    std::uint32_t tag;  // 0 for a marker
    std::string attributes;
    std::uint64_t id;  // the element standing for it (open or not)
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  void charge(std::size_t entries, std::size_t weight) { estimate_.steps += entries * weight; }

  bool has(std::uint32_t tag) const { return tag < count_.size() && count_[tag] > 0; }
  bool top_is(std::uint32_t tag) const { return !stack_.empty() && stack_.back().tag == tag; }

  std::uint64_t push(std::uint32_t tag) { return insert(stack_.size(), tag); }
  // Entries above `at` move up; the parser moves them too.
  std::uint64_t insert(std::size_t at, std::uint32_t tag) {
    std::uint64_t id = ++last_id_;
    charge(stack_.size() - at, kLookupWeight);
    stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(at), {tag, tags_.kinds(tag), id, {}});
    if (count_.size() <= tag) count_.resize(tags_.end() + 1);
    ++count_[tag];
    position_.resize(id + 1, npos);
    renumber_from(at);
    estimate_.depth = std::max(estimate_.depth, stack_.size());
    return id;
  }
  void pop() { erase(stack_.size() - 1); }
  void erase(std::size_t at) {
    element e = stack_[at];
    charge(stack_.size() - at, kLookupWeight);
    position_[e.id] = npos;
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(at));
    renumber_from(at);
    --count_[e.tag];
    if (e.kinds & kMarker) clear_to_marker();
  }
  // The places of the entries from `at` up changed.
  void renumber_from(std::size_t at) {
    for (std::size_t i = at; i < stack_.size(); ++i) {
      element& e = stack_[i];
      position_[e.id] = i;
      for (std::size_t k = 0; k < kStopKinds; ++k)
        e.floor[k] = (e.kinds & kStops[k]) ? static_cast<std::uint32_t>(i + 1) : i > 0 ? stack_[i - 1].floor[k] : 0;
    }
  }
  bool open(std::uint64_t id) const { return position_[id] != npos; }
  // What the parser pays to find an element in the stack, `times` over: it
  // searches from the bottom.
  void charge_lookup(std::uint64_t id, std::size_t times) {
    charge(times * (open(id) ? position_[id] + 1 : stack_.size()), kLookupWeight);
  }

  // The parser's search from the top for the nearest open element among
  // `targets`: it stops at an element of the kinds `stops` (a boundary of
  // the scope searched). Its position, or npos.
  std::size_t search(std::initializer_list<std::uint32_t> targets, std::uint32_t stops, std::size_t weight) {
    bool any = false;
    for (auto t : targets) any = any || has(t);
    if (!any) {
      // None is open: the search passes everything down to where it stops.
      std::size_t floor = stack_.empty() ? 0 : stack_.back().floor[stop_index(stops)];
      charge(stack_.size() - (floor > 0 ? floor - 1 : 0), weight);
      return npos;
    }
    for (std::size_t i = stack_.size(); i-- > 0;) {
      charge(1, weight);
      for (auto t : targets)
        if (stack_[i].tag == t) return i;
      if (stack_[i].kinds & stops) return npos;
    }
    return npos;
  }
  void pop_through(std::size_t at) {
    while (stack_.size() > at) pop();
  }
  void close_in_scope(std::initializer_list<std::uint32_t> targets, std::uint32_t boundaries, std::size_t weight) {
    if (std::size_t at = search(targets, boundaries, weight); at != npos) pop_through(at);
  }
  // A new li (dd, dt) closes the nearest one unless a special element other
  // than address, div or p lies above it.
  void close_list_item(std::initializer_list<std::uint32_t> targets) {
    if (std::size_t at = search(targets, kItemStop, kItemSearchWeight); at != npos) pop_through(at);
  }
  // An end tag of another name closes the nearest element of that name
  // unless a special element lies above it.
  void close_unless_special(std::uint32_t name) {
    if (std::size_t at = search({name}, kSpecial, kSearchWeight); at != npos) pop_through(at);
  }
  // The parser checks that a body is open in scope: it searches down to the
  // body or a boundary of the scope, whichever is higher.
  void check_body() {
    std::size_t floor = stack_.empty() ? 0 : stack_.back().floor[stop_index(kScope)];
    std::size_t stop = floor > 0 ? floor - 1 : 0;
    if (body_ != 0 && open(body_)) stop = std::max(stop, position_[body_]);
    charge(stack_.size() - stop, kScopeWeight);
  }
  // A select closes when nothing but options lie above it.
  void close_select() {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      charge(1, kScopeWeight);
      if (stack_[i].tag == SELECT) return pop_through(i);
      if (stack_[i].tag != OPTION && stack_[i].tag != OPTGROUP) return;
    }
  }

  // The entries after the last marker start here.
  std::size_t after_marker() const { return markers_.empty() ? 0 : markers_.back() + 1; }
  void add_marker() {
    markers_.push_back(formatting_.size());
    formatting_.push_back({0, "", 0});
  }
  void clear_to_marker() {
    std::size_t from = after_marker();
    formatting_.resize(from == 0 ? 0 : from - 1);
    if (!markers_.empty()) markers_.pop_back();
  }
  void erase_entry(std::size_t entry) {
    charge(formatting_.size() - entry, kLookupWeight);
    formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(entry));
    for (std::size_t m = markers_.size(); m-- > 0 && markers_[m] > entry;) --markers_[m];
  }
  // A fourth entry of the same name and attributes drops the earliest.
  void add_formatting(std::uint32_t tag, std::string_view attributes, std::uint64_t id) {
    std::size_t same = 0;
    std::size_t earliest = npos;
    for (std::size_t i = formatting_.size(), first = after_marker(); i-- > first;) {
      charge(1, kComparisonWeight);
      if (formatting_[i].tag == tag && formatting_[i].attributes == attributes) {
        ++same;
        earliest = i;
      }
    }
    if (same >= 3) erase_entry(earliest);
    formatting_.push_back({tag, std::string(attributes), id});
  }
  // The parser makes an element for the entry, copying its attributes.
  void make_implied(const formatting& entry) { estimate_.implied += kElementWeight + entry.attributes.size(); }
  // The closed formatting elements after the last marker open again, in
  // order; then the parser finds the last entry's element in the stack at
  // each of `lookups` tokens.
  void reopen_formatting(std::size_t lookups) {
    if (formatting_.empty() || formatting_.back().tag == 0) return;
    std::size_t from = formatting_.size();
    while (from > 0 && formatting_[from - 1].tag != 0 && !open(formatting_[from - 1].id)) {
      charge(1, kListWeight);
      --from;
    }
    for (std::size_t i = from; i < formatting_.size() && !passed(); ++i) {
      make_implied(formatting_[i]);
      formatting_[i].id = push(formatting_[i].tag);
    }
    if (passed()) return;
    charge_lookup(formatting_.back().id, lookups);
  }
  // The nearest entry of the tag after the last marker.
  std::size_t formatting_entry(std::uint32_t tag) {
    for (std::size_t i = formatting_.size(), first = after_marker(); i-- > first;) {
      charge(1, kListWeight);
      if (formatting_[i].tag == tag) return i;
    }
    return npos;
  }
  // A new a (nobr) while one is still listed: the parser mends as for its end
  // tag, then the old element leaves the list and the stack if still there.
  void close_formatting(std::uint32_t tag) {
    std::size_t entry = formatting_entry(tag);
    if (entry == npos) return;
    std::uint64_t id = formatting_[entry].id;
    end_formatting(tag);
    if (std::size_t left = entry_of(id); left != npos) erase_entry(left);
    if (open(id)) {
      charge_lookup(id, 1);
      erase(position_[id]);
    }
  }
  // The end tag of a formatting element. An element of the tag on top that
  // the list no longer holds just closes; without an entry after the last
  // marker the parser ignores the tag. With a special element (a block) above
  // it, the parser copies the formatting element, and up to three formatting
  // elements between, to close it around the block, and tries again with the
  // copy, eight times at most. Here the copy takes the formatting element's
  // place in the list and opens just above the block; the elements between
  // stay open.
  void end_formatting(std::uint32_t tag) {
    if (top_is(tag) && !listed(stack_.back().id)) return pop();
    std::size_t entry = formatting_entry(tag);
    for (int round = 0; round < 8 && entry != npos && !passed(); ++round, entry = formatting_entry(tag)) {
      std::uint64_t id = formatting_[entry].id;
      charge_lookup(id, 1);
      if (!open(id)) {
        erase_entry(entry);
        return;
      }
      std::size_t at = position_[id];
      if (search({tag}, kScope, kScopeWeight) == npos) return;
      std::size_t block = special_above(at);
      if (block == npos) {
        erase_entry(entry);
        pop_through(at);
        return;
      }
      for (std::size_t i = block, copies = 0; i-- > at + 1 && copies < 3 && !passed();) {
        if (std::size_t between = entry_of(stack_[i].id); between != npos) {
          make_implied(formatting_[between]);
          ++copies;
        }
      }
      make_implied(formatting_[entry]);
      erase(at);
      formatting_[entry].id = insert(block, tag);
    }
  }
  // The list entry standing for the element, or npos.
  std::size_t entry_of(std::uint64_t id) {
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      charge(1, kListWeight);
      if (formatting_[i].id == id && formatting_[i].tag != 0) return i;
    }
    return npos;
  }
  bool listed(std::uint64_t id) { return entry_of(id) != npos; }
  // The first special element above `at`, or npos.
  std::size_t special_above(std::size_t at) {
    for (std::size_t i = at + 1; i < stack_.size(); ++i) {
      charge(1, kSearchWeight);
      if (stack_[i].kinds & kSpecial) return i;
    }
    return npos;
  }

  markup_limits limits_;
  markup_estimate estimate_;
  tags tags_;
  std::uint32_t P, LI, DD, DT, TD, TH, TR, THEAD, TBODY, TFOOT, TABLE, TEMPLATE, BUTTON, SELECT, OPTION, OPTGROUP,
      A, NOBR, FORM, HTML, HEAD, BODY, BR, SVG, MATH, H1, H2, H3, H4, H5, H6;
  std::uint64_t last_id_ = 0;
  std::uint64_t body_ = 0;  // the body element, once opened
  std::vector<element> stack_;
  std::vector<std::uint32_t> count_;     // open elements per tag id
  std::vector<std::size_t> position_;    // by element id: its place in the stack, or npos
  std::vector<formatting> formatting_;   // the list of active formatting elements
  std::vector<std::size_t> markers_;     // the places of its markers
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
          4 * MiB + 32 * std::min(bytes, 96 * MiB / 32), (std::size_t{1} << 31) + 64 * bytes};
}

markup_estimate estimate_markup(std::string_view html, const markup_limits& limits) {
  open_stack stack(limits);
  std::size_t i = 0;
  std::size_t text_from = 0;  // where the text since the last tag starts
  auto text_until = [&](std::size_t end) {
    if (text_from < end) stack.text(end - text_from);
  };
  std::string name;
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
    name.clear();
    while (k < html.size() && !is_space(html[k]) && html[k] != '/' && html[k] != '>') name += lower_ascii(html[k++]);
    std::uint32_t tag = stack.tag(name);
    tag_end_of found = tag_end(html, k);
    i = text_from = found.end;
    stack.attributes(found.attributes);
    if (end) {
      stack.end_tag(tag);
      continue;
    }
    stack.start_tag(tag, html.substr(k, found.end - k), found.self_closing);
    if (stack.raw_text(tag) && !found.self_closing && !stack.passed()) {
      i = text_from = raw_text_end(html, i, name);
      stack.close_raw_text(tag);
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
