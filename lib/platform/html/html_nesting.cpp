#include "platform/html/html_nesting.hpp"

#include <gumbo.h>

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
  kRowGroup = 1u << 17,       // a table, section or row: text or a table opened above it is the table's
  kBreakout = 1u << 18,       // its start tag ends foreign content (svg, math) below it
  kIntegration = 1u << 19,    // as an element of svg, its content is read as HTML
  kMathIntegration = 1u << 20,  // as an element of math, its content is read as HTML
  kMathBound = 1u << 21,      // as an element of math, special and a scope boundary
  kForeignOnly = 1u << 22,    // special and a scope boundary only in foreign content
  kInSelect = 1u << 23,       // a start tag the parser takes in a select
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

// Bytes of the tree, as the allocator reserves them for the parser (see
// markup_estimate::tree). An element: its node, its
// vectors of children and attributes, and its place in its parent's
// children, in the stack and in the list of formatting elements, each
// vector up to twice what it holds.
constexpr std::size_t kElementBytes = 288;
// An attribute, besides its name and value.
constexpr std::size_t kAttributeBytes = 192;
// A text or comment node, besides its text, with its place in its parent.
constexpr std::size_t kTextBytes = 192;
// What the parser holds besides the tree: its output, its state, and the
// buffers of the token it reads (up to four times the token).
constexpr std::size_t kParserBytes = 64 * 1024;
constexpr std::size_t kTokenCopies = 4;
// The tree a page may have: a constant and a multiple of the page. The
// ordinary pages that ask the most (data tables of one-word cells, pages
// whose unclosed fonts and bold open again in every paragraph) are charged
// 43 bytes per byte; a page of nothing but empty elements, 70 to 100.
constexpr std::size_t kTreeBytes = std::size_t{32} << 20;
constexpr std::size_t kTreeBytesPerByte = 48;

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
    t.add(kVoid, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "image", "input", "isindex",
                  "keygen", "link", "meta", "param", "source", "track", "wbr"});
    // The parser reads a noscript's content as markup.
    t.add(kRawText, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"});
    // A table closes a p only outside quirks mode (see open_stack::standards).
    // The parser knows neither dialog nor search: they are ordinary elements.
    t.add(kClosesP, {"address", "article", "aside", "blockquote", "center", "details", "dir", "div", "dl",
                     "fieldset", "figcaption", "figure", "footer", "form", "header", "hgroup", "main", "menu",
                     "nav", "ol", "p", "section", "summary", "ul", "isindex", "h1", "h2", "h3", "h4", "h5", "h6",
                     "pre", "listing", "li", "dd", "dt", "plaintext", "hr", "xmp"});
    t.add(kSpecial,
          {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
           "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt",
           "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3",
           "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li",
           "link", "listing", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object",
           "ol", "p", "param", "plaintext", "pre", "script", "section", "select", "source", "style",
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
           "style", "template", "title", "address", "article", "aside", "blockquote", "center", "details",
           "dir", "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu",
           "nav", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
           "listing", "form", "li", "dd", "dt", "plaintext", "table", "hr", "textarea", "iframe", "noembed",
           "caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr", "frame", "isindex", "param",
           "source", "track"});
    t.add(kScopedEnd, {"address", "article", "aside", "blockquote", "button", "center", "details", "dir",
                       "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing",
                       "main", "menu", "nav", "ol", "pre", "section", "summary", "ul", "applet",
                       "marquee", "object", "dd", "dt"});
    t.add(kTableEnd, {"table", "caption", "tbody", "tfoot", "thead", "tr", "td", "th"});
    t.add(kTablePart, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"});
    t.add(kHeading, {"h1", "h2", "h3", "h4", "h5", "h6"});
    t.add(kRowGroup, {"table", "tbody", "thead", "tfoot", "tr"});
    t.add(kBreakout, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em",
                      "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu",
                      "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub",
                      "sup", "table", "tt", "u", "ul", "var", "font"});
    t.add(kIntegration, {"foreignobject", "desc", "title"});
    t.add(kMathIntegration, {"mi", "mo", "mn", "ms", "mtext"});
    t.add(kMathBound, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
    t.add(kForeignOnly, {"foreignobject", "desc", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
    t.add(kInSelect, {"option", "optgroup", "select", "input", "keygen", "textarea", "script", "template", "html"});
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
    // Pages repeat a few tags: the last one seen in each of a few slots is
    // found without hashing.
    recent& slot = recent_[(name.size() * 31 + static_cast<unsigned char>(name.empty() ? 0 : name.back())) %
                           std::size(recent_)];
    if (slot.name == name) return slot.id;
    std::uint32_t id = 0;
    // The parser takes every tag it does not know for one and the same: an
    // end tag of one closes an element of any other.
    std::string_view known = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())) == GUMBO_TAG_UNKNOWN
                                 ? std::string_view("unknown")
                                 : name;
    if (auto it = known_.ids.find(known); it != known_.ids.end()) {
      id = it->second;
    } else {
      auto next = static_cast<std::uint32_t>(known_.names.size() + other_.size());
      id = other_.emplace(std::string(known), next).first->second;
    }
    slot = {std::string(name), id};
    return id;
  }
  std::uint32_t kinds(std::uint32_t id) const { return id < known_.kinds.size() ? known_.kinds[id] : 0; }
  // One more than the largest id given so far.
  std::size_t end() const { return known_.names.size() + other_.size(); }

 private:
  struct recent {
    std::string name;
    std::uint32_t id = 0;
  };
  const tag_table& known_;
  std::unordered_map<std::string, std::uint32_t, name_hash, std::equal_to<>> other_;
  recent recent_[16];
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
        {&H5, "h5"},         {&H6, "h6"},         {&CAPTION, "caption"}, {&COL, "col"}, {&FRAMESET, "frameset"},
        {&ISINDEX, "isindex"}, {&SCRIPT, "script"}, {&TEXTAREA, "textarea"}, {&NOFRAMES, "noframes"},
        {&FONT, "font"}, {&INPUT, "input"}, {&KEYGEN, "keygen"}, {&COLGROUP, "colgroup"}};
    for (auto [id, name] : named) *id = tags_.id(name);
    // The parser makes html, head and body whatever the page holds.
    for (int i = 0; i < 3; ++i) created(0, 0);
    estimate_.tree += kParserBytes;
  }

  const markup_estimate& estimate() const { return estimate_; }
  bool passed() const {
    return estimate_.depth > limits_.depth || estimate_.attributes > limits_.attributes ||
           estimate_.tree > limits_.tree || estimate_.steps > limits_.steps;
  }

  // The id of a tag name (lower case).
  std::uint32_t tag(std::string_view name) { return tags_.id(name); }
  // Whether the parser reads what follows the start tag as text up to its
  // end tag. In foreign content it reads markup, and where it ignores the
  // tag (in a select, but for a script, or a textarea that closes the
  // select; in a frameset) it reads the content as markup too. After a
  // template, whose contents follow rules of their own, or a "</>", after
  // which the parser may keep svg and math open past their end tags, no
  // content is skipped.
  bool raw_text(std::uint32_t tag) {
    if (!(tags_.kinds(tag) & kRawText) || has(SVG) || has(MATH) || frameset_ || template_seen_ || empty_end_tag_)
      return false;
    return !in_select() || tag == SCRIPT || tag == TEXTAREA;
  }
  // Whether the parser reads tokens in a select: one is open, with no
  // template opened after it.
  bool in_select() { return has(SELECT) && (!has(TEMPLATE) || nearest(SELECT, TEMPLATE) != npos); }
  // The place of the nearest open element of `tag`, unless one of `unless`
  // was opened after it: npos then, or when none is open.
  std::size_t nearest(std::uint32_t tag, std::uint32_t unless) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      charge(1, kScopeWeight);
      if (is(i, tag)) return i;
      if (is(i, unless)) return npos;
    }
    return npos;
  }

  // An element the parser makes, with `attributes` attributes whose text
  // takes `bytes` bytes in the tree.
  void created(std::size_t attributes, std::size_t bytes) {
    ++estimate_.elements;
    estimate_.tree += kElementBytes + attributes * kAttributeBytes + bytes;
  }
  // A text or comment node of `length` bytes as written; a character
  // reference decodes to at most 5/4 of its text (bytes that grow more are
  // charged once for the page: see estimate_markup).
  void text_node(std::size_t length) { estimate_.tree += kTextBytes + length + length / 4; }
  // Bytes of the tree charged once, and a token of `length` bytes with
  // `attributes` attributes that the parser reads into buffers of its own
  // (dropped with the token when it makes no element of it).
  void charge_tree(std::size_t bytes) { estimate_.tree += bytes; }
  void token(std::size_t length, std::size_t attributes = 0) {
    std::size_t held = kTokenCopies * length + attributes * kAttributeBytes;
    if (held > largest_token_) {
      estimate_.tree += held - largest_token_;
      largest_token_ = held;
    }
  }

  // Any tag: the parser compares each attribute's name with those before it.
  void attributes(std::size_t n) {
    estimate_.attributes = std::max(estimate_.attributes, n);
    charge(n * (n > 0 ? n - 1 : 0) / 2, kAttributePairWeight);
  }

  // A start tag with `count` attributes: `attributes` is its raw text after
  // the name.
  void start_tag(std::uint32_t name, std::string_view attributes, std::size_t count, bool self_closing,
                 bool font_attribute) {
    std::uint32_t kinds = tags_.kinds(name);
    // Its element, whether or not the parser keeps it, and those it may imply
    // with it: a column group, or the form, rules, label, prompt and field an
    // isindex stands for.
    created(count, attributes.size() + attributes.size() / 4);
    // An isindex opens formatting again before its label and its field.
    std::size_t implied = name == COL ? 1 : name == ISINDEX ? 4 + 2 * (formatting_.size() - after_marker()) : 0;
    // In a template or foreign content the parts of a table follow other
    // rules: charge the section and row a cell may imply there.
    if ((kinds & kTablePart) && (has(TEMPLATE) || has(SVG) || has(MATH)))
      implied = name == TD || name == TH ? 2 : name == TR ? 1 : implied;
    for (std::size_t i = 0; i < implied; ++i) created(0, 0);
    if (name == ISINDEX) text_node(64);
    if (name == FRAMESET) frameset_ = true;
    if (name == TEMPLATE) template_seen_ = true;
    if (foreign_top()) {
      // In foreign content a tag makes an element of its kind, unless it is
      // one of HTML's that closes the foreign elements first.
      if (!(kinds & kBreakout) || (name == FONT && !font_attribute)) {
        if (!self_closing) push(name, name == SVG ? kSvg : name == MATH ? kMath : stack_.back().space);
        return;
      }
      leave_foreign();
    }
    // A column group holds only columns.
    if (top_is(COLGROUP) && name != COL && name != TEMPLATE) pop();
    if (in_select()) {
      // In a select the parser takes only options, scripts and what closes
      // the select (in a table, a part of it too); it ignores anything else.
      bool closes = name == INPUT || name == KEYGEN || name == TEXTAREA || name == SELECT ||
                    (has(TABLE) && (name == TABLE || name == CAPTION || (kinds & kTablePart && name != COL &&
                                                                        name != COLGROUP)));
      if (closes) close_select();
      if (name == SELECT) return;
      if (!closes && !(kinds & kInSelect)) return;
    }
    if (kinds & kSearchesStack) charge(stack_.size(), kScopeWeight);
    // The parser has made html and head before; a body after anything else
    // merely adds its attributes to the one it made, and a frameset then is
    // dropped.
    if (name == HTML || name == HEAD || ((name == BODY || name == FRAMESET) && (has(BODY) || !stack_.empty()))) return;
    if (name == FORM && has(FORM)) return;
    // Parts of a table outside one are dropped.
    if ((kinds & kTablePart) && !has(TABLE) && !has(TEMPLATE)) return;
    // In a template the first tag decides whether it holds parts of a table
    // or a body, in which they are dropped.
    if (std::size_t at = template_context(); at != npos) {
      if (template_rows_.size() < template_depth_) template_rows_.push_back(kinds & kTablePart);
      if ((kinds & kTablePart) && !template_rows_.back()) return;
    }
    if ((kinds & kClosesP) || (name == TABLE && standards_)) close_in_scope({P}, kScope | kButton, kBlockWeight);
    if (name == LI) close_list_item({LI});
    if (name == DD || name == DT) close_list_item({DD, DT});
    if (name == TD || name == TH) close_in_scope({TD, TH}, kTableScope, kScopeWeight);
    if (name == TR) close_in_scope({TR}, kTableScope, kScopeWeight);
    if (name == THEAD || name == TBODY || name == TFOOT)
      close_in_scope({THEAD, TBODY, TFOOT}, kTableScope, kScopeWeight);
    if (kinds & kTablePart) clear_to_table_context(name);
    // Rows and cells straight in a table get the section (and row) implied.
    if ((name == TR || name == TD || name == TH) && top_is(TABLE)) {
      created(0, 0);
      push(TBODY);
    }
    if ((name == TD || name == TH) && (top_is(TBODY) || top_is(THEAD) || top_is(TFOOT))) {
      created(0, 0);
      push(TR);
    }
    if (name == BUTTON) close_in_scope({BUTTON}, kScope, kScopeWeight);
    // A table opened in a table (not in a cell or caption) closes the first.
    if (name == TABLE) {
      std::size_t part = table_part();
      if (part != npos && (stack_[part].kinds & kRowGroup)) pop_through(table_at(part));
    }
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
    if ((name == SVG || name == MATH) && self_closing) return;
    std::uint64_t id = push(name, name == SVG ? kSvg : name == MATH ? kMath : kHtml,
                            (kinds & kFormatting) || name == BODY);
    if (name == BODY) body_ = id;
    if (kinds & kFormatting) add_formatting(name, attributes, count, id);
    if (kinds & kMarker) add_marker();
  }

  void end_tag(std::uint32_t name) {
    std::uint32_t kinds = tags_.kinds(name);
    if (foreign_top()) {
      // In foreign content an end tag closes the nearest foreign element of
      // its name; below the foreign elements HTML's rules take it.
      for (std::size_t i = stack_.size(); i-- > 0 && stack_[i].foreign();) {
        charge(1, kLookupWeight);
        if (stack_[i].tag == name) return pop_through(i);
      }
    }
    if (top_is(COLGROUP) && name != COLGROUP && name != COL && name != TEMPLATE) pop();
    if (in_select()) {
      // In a select the parser takes only the end tags of options and of the
      // select, and (in a table) of a part of the table that is open.
      if (name == SELECT) return close_select();
      bool table_end = has(TABLE) && (kinds & kTableEnd) && search({name}, kTableScope, kScopeWeight) != npos;
      if (table_end) close_select();
      else if (name != OPTION && name != OPTGROUP) return;
    }
    if (kinds & kFormatting) {
      end_formatting(name);
    } else if (name == BR) {
      created(0, 0);  // read as <br>
      reopen_formatting(1);
    } else if (name == FORM) {
      // Only the form element itself leaves the stack.
      if (std::size_t at = search({FORM}, kScope, kScopeWeight); at != npos) erase(at);
    } else if (name == P) {
      // Without a p to close, the parser makes an empty one.
      if (std::size_t at = search({P}, kScope | kButton, kScopeWeight); at != npos) pop_through(at);
      else created(0, 0);
    } else if (name == LI) {
      close_in_scope({LI}, kScope | kList, kScopeWeight);
    } else if (kinds & kHeading) {
      close_in_scope({H1, H2, H3, H4, H5, H6}, kScope, kSearchWeight);
    } else if (kinds & kScopedEnd) {
      // The parser looks for an applet, marquee or object in table scope.
      std::size_t at = search({name}, kinds & kMarker ? kTableScope : kScope, kScopeWeight);
      if (at == npos) return;
      pop_through(at);
      // An applet, marquee or object clears the list back to its marker.
      if (kinds & kMarker) clear_to_marker();
    } else if (kinds & kTableEnd) {
      close_in_scope({name}, kTableScope, kSearchWeight);
    } else if (name == SELECT && has(SELECT)) {
      close_select();
    } else if (name == TEMPLATE) {
      // A template closes with all that was opened in it.
      if (has(TEMPLATE)) pop_through(search({TEMPLATE}, 0, kScopeWeight));
    } else if (name == BODY || name == HTML) {
      check_body();
    } else {
      close_unless_special(name);
    }
  }

  // Text of `length` bytes reopens closed formatting elements; the parser
  // looks for the last of them in the stack at every character.
  void text(std::size_t length) {
    text_node(length);
    if (top_is(COLGROUP)) pop();
    if (!foreign_top()) reopen_formatting(length);
  }

  // Whether the parser reads the next token as foreign content: the
  // current element is svg, math or one made inside them, and not one whose
  // content is HTML.
  bool foreign_top() const {
    return !stack_.empty() && stack_.back().foreign() && !(stack_.back().kinds & kIntegration);
  }
  // The page declares itself HTML of today ("<!doctype html>"): the parser
  // leaves quirks mode, in which a table does not close a p.
  void standards() { standards_ = true; }
  void empty_end_tag() { empty_end_tag_ = true; }

  // The foreign elements on top close.
  void leave_foreign() {
    while (foreign_top()) pop();
  }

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
    std::uint8_t space;  // kHtml, kSvg or kMath
    bool foreign() const { return space != kHtml; }
    std::uint64_t id;
    // For each of kStops: one more than the place of the nearest element at
    // or below this one where a search of that kind stops; 0 when none.
    std::array<std::uint32_t, kStopKinds> floor;
  };
  struct formatting {
    std::uint32_t tag;  // 0 for a marker
    std::string attributes;
    std::size_t count;  // of attributes
    std::uint64_t id;   // the element standing for it (open or not)
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::uint8_t kHtml = 0, kSvg = 1, kMath = 2;

  void charge(std::size_t entries, std::size_t weight) { estimate_.steps += entries * weight; }

  // Whether an element of the tag is open: of HTML, or an svg or math.
  bool has(std::uint32_t tag) const { return tag < count_.size() && count_[tag] > 0; }
  bool counted(const element& e) const { return !e.foreign() || e.tag == SVG || e.tag == MATH; }
  bool is(std::size_t at, std::uint32_t tag) const { return stack_[at].tag == tag && counted(stack_[at]); }
  bool top_is(std::uint32_t tag) const { return !stack_.empty() && is(stack_.size() - 1, tag); }

  // An element whose place is looked up later (a formatting element, the
  // body) is `tracked`: it gets an id; others have id 0.
  std::uint64_t push(std::uint32_t tag, std::uint8_t space = kHtml, bool tracked = false) {
    return insert(stack_.size(), tag, space, tracked);
  }
  // Entries above `at` move up; the parser moves them too.
  std::uint64_t insert(std::size_t at, std::uint32_t tag, std::uint8_t space = kHtml, bool tracked = false) {
    std::uint64_t id = tracked ? ++last_id_ : 0;
    charge(stack_.size() - at, kLookupWeight);
    // A foreign element has none of HTML's kinds, but for those that bound
    // the searches in foreign content.
    std::uint32_t kinds = tags_.kinds(tag);
    constexpr std::uint32_t kBounds = kSpecial | kScope | kItemStop;
    if (space == kSvg) kinds = kinds & kIntegration ? kBounds | kIntegration : 0;
    else if (space == kMath)
      kinds = (kinds & kMathIntegration ? std::uint32_t{kIntegration} : 0u) | (kinds & kMathBound ? kBounds : 0u);
    else if (kinds & kForeignOnly) kinds &= ~(kBounds | kIntegration);
    else kinds &= ~kIntegration;  // an HTML title is no integration point
    stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(at), {tag, kinds, space, id, {}});
    if (count_.size() <= tag) count_.resize(tags_.end() + 1);
    if (counted(stack_[at])) ++count_[tag];
    if (tag == TEMPLATE && space == kHtml) ++template_depth_;
    if (tracked) position_.resize(id + 1, npos);
    renumber_from(at);
    estimate_.depth = std::max(estimate_.depth, stack_.size());
    return id;
  }
  void pop() { erase(stack_.size() - 1); }
  void erase(std::size_t at) {
    element e = stack_[at];
    if (e.tag == TEMPLATE && !e.foreign()) {
      --template_depth_;
      if (template_rows_.size() > template_depth_) template_rows_.pop_back();
    }
    charge(stack_.size() - at, kLookupWeight);
    if (e.id != 0) position_[e.id] = npos;
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(at));
    renumber_from(at);
    if (counted(e)) --count_[e.tag];
    // A cell, caption or template closes with its part of the list; an
    // applet, marquee or object only at its own end tag.
    if (!e.foreign() && (e.tag == TD || e.tag == TH || e.tag == CAPTION || e.tag == TEMPLATE)) clear_to_marker();
  }
  // The places of the entries from `at` up changed.
  void renumber_from(std::size_t at) {
    for (std::size_t i = at; i < stack_.size(); ++i) {
      element& e = stack_[i];
      if (e.id != 0) position_[e.id] = i;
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
        if (is(i, t)) return i;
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
  // The nearest select closes with what lies above it.
  void close_select() {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      charge(1, kScopeWeight);
      if (is(i, SELECT)) return pop_through(i);
    }
  }

  // The entries after the last marker start here.
  std::size_t after_marker() const { return markers_.empty() ? 0 : markers_.back() + 1; }
  void add_marker() {
    markers_.push_back(formatting_.size());
    formatting_.push_back({0, "", 0, 0});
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
  void add_formatting(std::uint32_t tag, std::string_view attributes, std::size_t count, std::uint64_t id) {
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
    formatting_.push_back({tag, std::string(attributes), count, id});
  }
  // The parser makes an element for the entry, copying its attributes as it
  // decoded them.
  void make_implied(const formatting& entry) { created(entry.count, 3 * entry.attributes.size()); }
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
      formatting_[i].id = push(formatting_[i].tag, kHtml, true);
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
      formatting_[entry].id = insert(block, tag, kHtml, true);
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
  // The nearest part of a table, or a template, from the top; npos when none
  // is open.
  std::size_t table_part() {
    if (!has(TABLE) && !has(TEMPLATE)) return npos;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      charge(1, kScopeWeight);
      if (stack_[i].kinds & (kTablePart | kRowGroup) || is(i, TEMPLATE)) return i;
    }
    return npos;
  }
  // The nearest template, when no table was opened after it; npos otherwise.
  std::size_t template_context() { return has(TEMPLATE) ? nearest(TEMPLATE, TABLE) : npos; }
  // The table at or below the part at `at`.
  std::size_t table_at(std::size_t at) {
    for (std::size_t i = at + 1; i-- > 0;) {
      charge(1, kScopeWeight);
      if (is(i, TABLE)) return i;
    }
    return 0;
  }
  // A part of a table opened in the table (or a template), its section or
  // its row: the parser first clears its stack back to the row for a cell,
  // to the section for a row, and to the table for anything else, closing
  // what was opened there (foster-parented elements included).
  void clear_to_table_context(std::uint32_t name) {
    std::size_t row = npos;
    std::size_t section = npos;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      charge(1, kScopeWeight);
      std::uint32_t tag = stack_[i].foreign() ? 0 : stack_[i].tag;
      if (tag == TR && row == npos && section == npos) row = i;
      if ((tag == TBODY || tag == THEAD || tag == TFOOT) && section == npos) section = i;
      if (tag != TABLE && tag != TEMPLATE) continue;
      std::size_t context = i;
      if ((name == TD || name == TH) && row != npos) context = row;
      else if ((name == TD || name == TH || name == TR) && section != npos) context = section;
      return pop_through(context + 1);
    }
  }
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
      A, NOBR, FORM, HTML, HEAD, BODY, BR, SVG, MATH, H1, H2, H3, H4, H5, H6, CAPTION, COL, FRAMESET, ISINDEX, SCRIPT,
      TEXTAREA, NOFRAMES, FONT, INPUT, KEYGEN, COLGROUP;
  bool frameset_ = false;           // once a frameset starts, the parser ignores most tags
  bool template_seen_ = false;
  bool standards_ = false;
  bool empty_end_tag_ = false;
  std::size_t template_depth_ = 0;  // templates open
  std::vector<bool> template_rows_;  // for each open template whose first tag came: whether it was a table's part
  std::size_t largest_token_ = 0;
  std::uint64_t last_id_ = 0;
  std::uint64_t body_ = 0;  // the body element, once opened
  std::vector<element> stack_;
  std::vector<std::uint32_t> count_;     // open elements per tag id
  std::vector<std::size_t> position_{npos};  // by element id: its place in the stack, or npos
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
  bool font_attribute = false;  // one named color, face or size: a font with it ends foreign content
};
tag_end_of tag_end(std::string_view html, std::size_t i) {
  enum class state { before_name, name, after_name, before_value, unquoted, after_quoted, self_closing };
  tag_end_of tag{html.size()};
  state s = state::before_name;
  std::size_t name_from = 0;
  for (; i < html.size(); ++i) {
    char c = html[i];
    bool space = is_space(c);
    if (s == state::name && (space || c == '/' || c == '=' || c == '>')) {
      std::string name = lower_ascii(html.substr(name_from, i - name_from));
      tag.font_attribute = tag.font_attribute || name == "color" || name == "face" || name == "size";
    }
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
          name_from = i;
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

// The bytes the parser decodes to U+FFFD (three bytes): NULs, and bytes that
// are not part of well-formed UTF-8.
std::size_t undecodable_bytes(std::string_view html) {
  std::size_t count = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(html.data());
  const std::size_t n = html.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (b != 0 && b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    bool ok = length > 0 && i + length <= n;
    for (std::size_t k = 1; ok && k < length; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && length >= 3) {
      unsigned char second = p[i + 1];
      ok = !(b == 0xE0 && second < 0xA0) && !(b == 0xED && second > 0x9F) && !(b == 0xF0 && second < 0x90) &&
           !(b == 0xF4 && second > 0x8F);
    }
    if (ok) {
      i += length;
    } else {
      ++count;
      ++i;
    }
  }
  return count;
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
  return {static_cast<std::size_t>(kMaxNesting), static_cast<std::size_t>(kMaxAttributes),
          kTreeBytes + kTreeBytesPerByte * bytes, (std::size_t{1} << 31) + 64 * bytes};
}

markup_estimate estimate_markup(std::string_view html, const markup_limits& limits) {
  open_stack stack(limits);
  stack.charge_tree(2 * undecodable_bytes(html));
  std::size_t i = 0;
  std::size_t text_from = 0;  // where the text since the last tag starts
  auto text_until = [&](std::size_t end) {
    if (text_from >= end) return;
    stack.token(end - text_from);
    stack.text(end - text_from);
  };
  // A comment (or a declaration) from `i` up to `end`.
  auto comment = [&](std::size_t end) {
    text_until(i);
    stack.token(end - i);
    stack.text_node(end - i);
    i = text_from = end;
  };
  auto after = [&](std::size_t at, std::size_t length) {
    return at == std::string_view::npos ? html.size() : at + length;
  };
  std::string name;
  bool tags_seen = false;
  while (!stack.passed()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= html.size()) {
      text_until(html.size());
      break;
    }
    i = lt;
    if (html.substr(i, 4) == "<!--") {
      // "<!-->" and "<!--->" are whole comments; "--!>" ends one too.
      if (html.substr(i + 4, 1) == ">" || html.substr(i + 4, 2) == "->") {
        comment(html.find('>', i + 4) + 1);
      } else {
        std::size_t close = std::min(after(html.find("-->", i + 4), 3), after(html.find("--!>", i + 4), 4));
        comment(close);
      }
      continue;
    }
    char c = html[i + 1];
    if (c == '!' || c == '?') {
      std::size_t end = after(html.find('>', i), 1);
      // "<!doctype html>" before any tag: standards mode.
      if (!tags_seen && lower_ascii(html.substr(i, end - i)) == "<!doctype html>") stack.standards();
      comment(end);
      continue;
    }
    bool end = c == '/';
    std::size_t k = i + 1 + (end ? 1 : 0);
    if (k >= html.size() || !is_alpha(html[k])) {
      if (end && k < html.size()) {
        // "</>" is dropped; "</" before anything else starts a comment up to
        // the next ">".
        if (html[k] == '>') stack.empty_end_tag();
        comment(html[k] == '>' ? k + 1 : after(html.find('>', k), 1));
        continue;
      }
      ++i;  // a '<' that starts no tag is text
      continue;
    }
    text_until(i);
    tags_seen = true;
    name.clear();
    while (k < html.size() && !is_space(html[k]) && html[k] != '/' && html[k] != '>') name += lower_ascii(html[k++]);
    std::uint32_t tag = stack.tag(name);
    tag_end_of found = tag_end(html, k);
    stack.token(found.end - i, found.attributes);
    i = text_from = found.end;
    stack.attributes(found.attributes);
    if (end) {
      stack.end_tag(tag);
      continue;
    }
    // A raw-text element reads its content as text even when its tag closes
    // itself.
    bool raw_text = stack.raw_text(tag);
    stack.start_tag(tag, html.substr(k, found.end - k), found.attributes, found.self_closing, found.font_attribute);
    if (raw_text && !stack.passed()) {
      // Only a plaintext's text is text of the page, for which formatting
      // opens again; it runs to the end.
      std::size_t close = raw_text_end(html, i, name);
      stack.token(close - i);
      if (name == "plaintext") stack.text(close - i);
      else stack.text_node(close - i);
      i = text_from = close;
      stack.close_raw_text(tag);
    }
  }
  return stack.estimate();
}

std::optional<std::string> passed_limit(const markup_estimate& estimate, const markup_limits& limits) {
  if (estimate.depth > limits.depth) return "HTML nesting deeper than " + std::to_string(limits.depth) + " levels";
  if (estimate.attributes > limits.attributes)
    return "HTML element with more than " + std::to_string(limits.attributes) + " attributes";
  if (estimate.tree > limits.tree)
    return "HTML markup would make the parser build a tree of more than " + std::to_string(limits.tree) + " bytes";
  if (estimate.steps > limits.steps)
    return "HTML markup would take the parser more than " + std::to_string(limits.steps) + " steps";
  return std::nullopt;
}

}  // namespace vey::Html
