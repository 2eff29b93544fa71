#include "platform/html/html_nesting.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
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
  kInSelect = 1u << 19,       // a start tag the parser takes in a select
  kInHead = 1u << 20,         // its start tag belongs in the head: it does not start the body
  kHeadNoscript = 1u << 21,   // its start tag stays in a noscript of the head
  // The kinds of foreign elements (see open_stack::push_foreign).
  kHtmlPoint = 1u << 22,      // its content's tags and text are read as HTML
  kMathPoint = 1u << 23,      // its content's text and tags (but mglyph, malignmark) are read as HTML
  kAnnotation = 1u << 24,     // math's annotation-xml: an svg in it is read as HTML
  kTableOwn = 1u << 25,       // in a table, where the parser puts others before the table, it stays in it
  kImpliedEnd = 1u << 26,     // closes where the parser generates implied end tags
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
constexpr std::size_t kRenderedTreeBytesPerByte = 128;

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
           "track", "ul", "wbr", "xmp"});
    t.add(kScope, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"});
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
    t.add(kImpliedEnd, {"dd", "dt", "li", "option", "optgroup", "p", "rb", "rp", "rt", "rtc"});
    // A hidden input stays in the table too: every input is taken to.
    t.add(kTableOwn, {"caption", "colgroup", "col", "tbody", "thead", "tfoot", "tr", "td", "th", "table", "style",
                      "script", "template", "form", "input"});
    t.add(kBreakout, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em",
                      "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu",
                      "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub",
                      "sup", "table", "tt", "u", "ul", "var", "font"});
    t.add(kInHead, {"html", "head", "base", "basefont", "bgsound", "link", "meta", "title", "noscript", "noframes",
                    "style", "script", "template"});
    t.add(kHeadNoscript, {"html", "head", "basefont", "bgsound", "link", "meta", "noframes", "style", "noscript"});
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

// A tag as the tree builder tells it: `id` names it for HTML's rules, where
// every tag the parser does not know is one and the same; `name` tells names
// apart as foreign content does, which closes an element by its name as
// written.
struct tag_name {
  std::uint32_t id;
  std::uint32_t name;
};

// The ids of the tags the simulation names, and of every other tag seen.
class tags {
 public:
  tags() : known_(known_tags()) {}

  tag_name lookup(std::string_view name) {
    // Pages repeat a few tags: the last one seen in each of a few slots is
    // found without hashing.
    recent& slot = recent_[(name.size() * 31 + static_cast<unsigned char>(name.empty() ? 0 : name.back())) %
                           std::size(recent_)];
    if (slot.name == name) return slot.tag;
    tag_name tag{};
    const bool unknown = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())) == GUMBO_TAG_UNKNOWN;
    std::string_view known = unknown ? std::string_view("unknown") : name;
    if (auto it = known_.ids.find(known); it != known_.ids.end()) {
      tag.id = it->second;
    } else {
      auto next = static_cast<std::uint32_t>(known_.names.size() + other_.size());
      tag.id = other_.emplace(std::string(known), next).first->second;
    }
    tag.name = tag.id;
    if (unknown) {
      auto next = kUnknownNames | static_cast<std::uint32_t>(unknown_.size());
      tag.name = unknown_.emplace(std::string(name), next).first->second;
    }
    slot = {std::string(name), tag};
    return tag;
  }
  std::uint32_t id(std::string_view name) { return lookup(name).id; }
  std::uint32_t kinds(std::uint32_t id) const { return id < known_.kinds.size() ? known_.kinds[id] : 0; }
  // One more than the largest id given so far.
  std::size_t end() const { return known_.names.size() + other_.size(); }

 private:
  // The names of unknown tags count apart from the ids.
  static constexpr std::uint32_t kUnknownNames = 1u << 31;
  struct recent {
    std::string name;
    tag_name tag{};
  };
  const tag_table& known_;
  std::unordered_map<std::string, std::uint32_t, name_hash, std::equal_to<>> other_;
  std::unordered_map<std::string, std::uint32_t, name_hash, std::equal_to<>> unknown_;
  recent recent_[16];
};

using Text::lower_ascii;
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The stack of open elements with the list of active formatting elements, as
// far as they decide how deep the stack grows and how much the parser does.
// The stack holds what the parser's does, from its html element up, through
// foreign content too; where the parser's rules are only approximated, the
// approximation keeps at least as many elements open and charges at least as
// much. The stack never holds more than twice the depth limit (the estimate
// stops there), so each search here passes at most that many entries, and
// charges each at least as much as it costs here.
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
        {&FONT, "font"}, {&INPUT, "input"}, {&KEYGEN, "keygen"}, {&COLGROUP, "colgroup"},
        {&NOSCRIPT, "noscript"}, {&MGLYPH, "mglyph"}, {&MALIGNMARK, "malignmark"},
        {&ANNOTATION_XML, "annotation-xml"}, {&FOREIGNOBJECT, "foreignobject"}, {&DESC, "desc"},
        {&TITLE, "title"}, {&MI, "mi"}, {&MO, "mo"}, {&MN, "mn"}, {&MS, "ms"}, {&MTEXT, "mtext"}};
    for (auto [id, name] : named) *id = tags_.id(name);
    // The parser makes html, head and body whatever the page holds; the head
    // stands where the body will, until the body starts.
    for (int i = 0; i < 3; ++i) created(0, 0);
    estimate_.tree += kParserBytes;
    push(HTML);
    push(HEAD);
  }

  const markup_estimate& estimate() const { return estimate_; }
  bool passed() const {
    return estimate_.depth > limits_.depth || estimate_.attributes > limits_.attributes ||
           estimate_.tree > limits_.tree || estimate_.steps > limits_.steps;
  }
  // Whether the stack has followed the parser's exactly so far: no rule it
  // only approximates has been taken.
  bool exact() const { return exact_; }

  // The tag of a name (lower case).
  tag_name tag(std::string_view name) { return tags_.lookup(name); }
  // Whether the parser reads what follows the start tag as text up to its
  // end tag: it takes the tag by HTML's rules (not as foreign content), and
  // makes its element (in a select it ignores all but a script, or a
  // textarea that closes the select; in a frameset it ignores them). After a
  // template, whose contents follow rules of their own, or a "</>", after
  // which the parser may keep svg and math open past their end tags, no
  // content is skipped.
  bool raw_text(std::uint32_t tag) {
    if (!(tags_.kinds(tag) & kRawText) || !html_start(tag) || frameset_ || template_seen_ || empty_end_tag_)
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

  // What a start tag says beyond its name.
  struct start {
    std::string_view attributes;  // its raw text after the name
    std::size_t count = 0;        // of attributes
    bool self_closing = false;
    bool font_attribute = false;  // one named color, face or size: a font with it ends foreign content
    bool html_encoding = false;   // encoding="text/html" or "application/xhtml+xml"
  };

  void start_tag(tag_name tag, const start& s) {
    const std::uint32_t name = tag.id;
    std::uint32_t kinds = tags_.kinds(name);
    // Its element, whether or not the parser keeps it, and those it may imply
    // with it: a column group, or the form, rules, label, prompt and field an
    // isindex stands for.
    created(s.count, s.attributes.size() + s.attributes.size() / 4);
    // An isindex opens formatting again before its label and its field.
    std::size_t implied = name == COL ? 1 : name == ISINDEX ? 4 + 2 * (formatting_.size() - after_marker()) : 0;
    // In a template or foreign content the parts of a table follow other
    // rules: charge the section and row a cell may imply there.
    if ((kinds & kTablePart) && (has(TEMPLATE) || foreign_ > 0))
      implied = name == TD || name == TH ? 2 : name == TR ? 1 : implied;
    for (std::size_t i = 0; i < implied; ++i) created(0, 0);
    if (name == ISINDEX) {
      text_node(64);
      exact_ = false;
    }
    if (name == FRAMESET) {
      frameset_ = true;
      exact_ = false;
    }
    if (name == TEMPLATE) {
      template_seen_ = true;
      exact_ = false;
    }
    if (!html_start(name)) {
      // In foreign content a tag makes an element of the current node's
      // kind, unless it is one of HTML's that closes the foreign elements
      // up to a point that reads HTML first.
      if (!(kinds & kBreakout) || (name == FONT && !s.font_attribute)) {
        // The parser looks each attribute up in its tables of svg, math and
        // xlink names.
        charge(s.count * kForeignAttributeNames, kLookupWeight);
        push_foreign(tag, stack_.back().space, s.html_encoding);
        if (resets_mode(name)) rename_ = stack_.back().renamed = true;
        if (s.self_closing) pop();
        return;
      }
      while (stack_.back().foreign() && !(stack_.back().kinds & (kHtmlPoint | kMathPoint))) pop();
    }
    if (head_rules() && !in_head(name)) return;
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
    // A body or html merely adds its attributes to the parser's; a frameset
    // after the body started is dropped.
    if (name == HTML || name == HEAD || name == BODY || name == FRAMESET) return;
    // A second form while the first is the parser's form is dropped; in a
    // table a form opens and closes at once.
    if (name == FORM && !has(TEMPLATE)) {
      if (form_) return;
      form_ = true;
      if (std::size_t part = table_part(); part != npos && (stack_[part].kinds & kRowGroup)) return leaf(1, false);
    }
    // Parts of a table outside one are dropped.
    if ((kinds & kTablePart) && !has(TABLE) && !has(TEMPLATE)) return;
    // In a template the first tag decides whether it holds parts of a table
    // or a body, in which they are dropped.
    if (std::size_t at = template_context(); at != npos) {
      if (template_rows_.size() < template_depth_)
        template_rows_.push_back(!(kinds & kTablePart) ? kBodyRows
                                 : name == TD || name == TH ? kCells
                                 : name == TR                ? kRows
                                                             : kSections);
      if ((kinds & kTablePart) && template_rows_.back() == kBodyRows) return;
    }
    // A list item closes the one open first, then a p.
    if (name == LI) close_list_item({LI});
    if (name == DD || name == DT) close_list_item({DD, DT});
    if ((kinds & kClosesP) || (name == TABLE && standards_)) close_in_scope({P}, kScope | kButton, kBlockWeight);
    if (name == TD || name == TH) close_in_scope({TD, TH}, kTableScope, kScopeWeight);
    if (name == TR) close_in_scope({TR}, kTableScope, kScopeWeight);
    if (name == THEAD || name == TBODY || name == TFOOT)
      close_in_scope({THEAD, TBODY, TFOOT}, kTableScope, kScopeWeight);
    // A column opens the column group it is implied in, unless it is in one.
    if (name == COL && top_is(COLGROUP)) return leaf();
    if (kinds & kTablePart) clear_to_table_context(name);
    if (name == COL) {
      push(COLGROUP);
      return leaf();
    }
    if ((name == TR || name == TD || name == TH) && top_is(TEMPLATE) && !template_rows_.empty()) {
      if (template_rows_.back() == kSections) push(TBODY);
      if ((name == TD || name == TH) && template_rows_.back() != kCells) push(TR);
    }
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
    // An option or optgroup closes an open option; only in a select does an
    // optgroup close an open optgroup (elsewhere optgroups nest).
    if (name == OPTION || name == OPTGROUP) {
      if (top_is(OPTION)) pop();
      if (name == OPTGROUP && top_is(OPTGROUP) && in_select()) pop();
    }
    if ((kinds & kHeading) && (stack_.back().kinds & kHeading) && !stack_.back().foreign()) pop();
    if (kinds & kVoid) return leaf(name == ISINDEX ? 3 : 1);
    if (name == SVG || name == MATH) {
      charge(s.count * kForeignAttributeNames, kLookupWeight);
      push_foreign(tag, name == SVG ? kSvg : kMath, false);
      if (s.self_closing) pop();
      return;
    }
    std::uint64_t id = push(name, (kinds & kFormatting) != 0);
    if (kinds & kFormatting) add_formatting(name, s.attributes, s.count, id);
    if (kinds & kMarker) add_marker();
  }

  void end_tag(tag_name tag) {
    const std::uint32_t name = tag.id;
    std::uint32_t kinds = tags_.kinds(name);
    if (stack_.back().foreign()) {
      // Below a foreign current node the parser closes the nearest foreign
      // element of the name as written; from the first element of HTML's on,
      // HTML's rules take the tag.
      for (std::size_t i = stack_.size(); i-- > 1 && stack_[i].foreign();) {
        charge(1, kLookupWeight);
        if (stack_[i].name == tag.name) {
          rename_ = stack_[i].renamed;
          return pop_through(i);
        }
      }
    }
    if (head_rules() && !head_end(name)) return;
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
      leaf();
    } else if (name == FORM) {
      // Outside a template only the parser's form leaves the stack, after
      // the elements that close where end tags are implied; in one, all above
      // it close too.
      bool ours = has(TEMPLATE) || std::exchange(form_, false);
      std::size_t at = search({FORM}, kScope, kScopeWeight);
      if (at == npos || !ours) return;
      if (has(TEMPLATE)) return pop_through(at);
      while (!stack_.back().foreign() && (stack_.back().kinds & kImpliedEnd)) pop();
      erase(at);
    } else if (name == P) {
      // Without a p to close, the parser makes an empty one.
      if (std::size_t at = search({P}, kScope | kButton, kScopeWeight); at != npos) pop_through(at);
      else {
        created(0, 0);
        leaf();
      }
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

  // Text of `length` bytes: outside the head it reopens closed formatting
  // elements, for which the parser looks for the last of them in the stack
  // at every character (a table's white space reopens none); in the head,
  // anything but white space starts the body.
  void text(std::string_view text) {
    text_node(text.size());
    const bool blank = std::all_of(text.begin(), text.end(), is_space);
    if (head_rules() && !blank) begin_body();
    if (top_is(COLGROUP) && !blank) pop();
    if (!html_text() || (blank && in_table())) return;
    reopen_formatting(text.size());
  }

  // The page declares itself HTML of today ("<!doctype html>"): the parser
  // leaves quirks mode, in which a table does not close a p.
  void standards() { standards_ = true; }
  void empty_end_tag() {
    empty_end_tag_ = true;
    exact_ = false;
  }

  // Whether the last tag is to be renamed (see resets_mode): a foreign
  // start tag, or the end tag that closes such an element.
  bool take_rename() { return std::exchange(rename_, false); }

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
    std::uint32_t name;  // as foreign content tells names apart
    std::uint32_t kinds;
    std::uint8_t space;  // kHtml, kSvg or kMath
    bool foreign() const { return space != kHtml; }
    std::uint64_t id;
    // For each of kStops: one more than the place of the nearest element at
    // or below this one where a search of that kind stops; 0 when none.
    std::array<std::uint32_t, kStopKinds> floor;
    std::size_t level = 0;  // its depth in the tree (the html element's is 1)
    bool renamed = false;   // see resets_mode
  };
  struct formatting {
    std::uint32_t tag;  // 0 for a marker
    std::string attributes;
    std::size_t count;  // of attributes
    std::uint64_t id;   // the element standing for it (open or not)
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::uint8_t kHtml = 0, kSvg = 1, kMath = 2;
  // Names of attributes the parser looks up in its tables for a foreign
  // element's each attribute.
  static constexpr std::size_t kForeignAttributeNames = 72;

  void charge(std::size_t entries, std::size_t weight) { estimate_.steps += entries * weight; }

  // An element that closes as it opens, with `levels` levels inside it
  // and itself (an isindex stands for a form holding a label and a field).
  void leaf(std::size_t levels = 1, bool before_table = true) {
    if (before_table && in_table()) levels += level_before_table() - 1;
    else levels += stack_.back().level;
    estimate_.depth = std::max(estimate_.depth, levels);
  }
  // The level of an element the parser puts before the table it is read in,
  // as the table's sibling (in a template opened after the table, in the
  // template).
  std::size_t level_before_table() {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      charge(1, kLookupWeight);
      if (is(i, TABLE)) return stack_[i].level;
      if (is(i, TEMPLATE)) return stack_[i].level + 1;
    }
    return stack_.back().level + 1;
  }

  // Whether an element of HTML's of the tag is open.
  bool has(std::uint32_t tag) const { return tag < count_.size() && count_[tag] > 0; }
  bool is(std::size_t at, std::uint32_t tag) const { return stack_[at].tag == tag && !stack_[at].foreign(); }
  bool top_is(std::uint32_t tag) const { return is(stack_.size() - 1, tag); }

  // Whether the parser takes a start tag of `tag` by HTML's rules: the
  // current node is HTML's, or a point of foreign content that takes it in.
  bool html_start(std::uint32_t tag) const {
    const element& top = stack_.back();
    return !top.foreign() || (top.kinds & kHtmlPoint) ||
           ((top.kinds & kMathPoint) && tag != MGLYPH && tag != MALIGNMARK) ||
           ((top.kinds & kAnnotation) && tag == SVG);
  }
  // Whether it takes text by HTML's rules.
  bool html_text() const {
    const element& top = stack_.back();
    return !top.foreign() || (top.kinds & (kHtmlPoint | kMathPoint));
  }
  // The current node is one of a table, where its white space stays.
  bool in_table() const { return !stack_.empty() && !stack_.back().foreign() && (stack_.back().kinds & kRowGroup); }

  // Until the body starts the parser reads by the rules of the head (but in
  // a template, which reads by its own).
  bool head_rules() const { return head_ && !has(TEMPLATE); }
  // A start tag while head_rules(): whether it belongs in the head (in a
  // noscript there, one that does not first closes it); any other starts
  // the body first, or (a frameset) takes its place.
  bool in_head(std::uint32_t name) {
    if (top_is(NOSCRIPT)) {
      if (tags_.kinds(name) & kHeadNoscript) return name != HEAD && name != NOSCRIPT;
      pop();
    }
    // After the head's end tag a noscript is the body's.
    if ((tags_.kinds(name) & kInHead) && !(after_head_ && name == NOSCRIPT)) return name != HEAD;
    if (name != FRAMESET) {
      begin_body();
      return name != BODY;
    }
    pop_through(1);
    head_ = false;
    push(FRAMESET);
    return false;
  }
  // An end tag while head_rules(): whether the parser takes it on, after
  // starting the body, by the rules of the body.
  bool head_end(std::uint32_t name) {
    if (top_is(NOSCRIPT)) {
      if (name == NOSCRIPT) {
        pop();
        return false;
      }
      if (name != BR) return false;
      pop();
    }
    if (name == TEMPLATE) return true;
    if (name == HEAD) after_head_ = true;
    if (name != BODY && name != HTML && name != BR) return false;
    begin_body();
    return true;
  }
  void begin_body() {
    pop_through(1);
    head_ = false;
    body_ = push(BODY, true);
  }

  // An element whose place is looked up later (a formatting element, the
  // body) is `tracked`: it gets an id; others have id 0. Opened in a table,
  // where the parser reads it as not the table's, it is put before the
  // table.
  std::uint64_t push(std::uint32_t tag, bool tracked = false) {
    element e{tag, tag, tags_.kinds(tag), kHtml, 0, {}, 0};
    if (in_table() && !(e.kinds & kTableOwn)) e.level = level_before_table();
    return insert(stack_.size(), e, tracked);
  }
  // A foreign element of `space` (kSvg or kMath). It has none of HTML's
  // kinds, but for those that bound the searches, and those of the points
  // where its content is read as HTML.
  void push_foreign(tag_name tag, std::uint8_t space, bool html_encoding) {
    constexpr std::uint32_t kBounds = kSpecial | kScope | kItemStop;
    const std::uint32_t t = tag.id;
    std::uint32_t kinds = 0;
    if (space == kSvg) {
      if (t == FOREIGNOBJECT || t == DESC) kinds = kBounds | kHtmlPoint;
      // A title of svg bounds a scope, but no other search.
      if (t == TITLE) kinds = kScope | kHtmlPoint;
    } else if (t == MI || t == MO || t == MN || t == MS || t == MTEXT) {
      kinds = kBounds | kMathPoint;
    } else if (t == ANNOTATION_XML) {
      kinds = kBounds | kAnnotation | (html_encoding ? kHtmlPoint : 0u);
    }
    element e{t, tag.name, kinds, space, 0, {}, 0};
    if (in_table()) e.level = level_before_table();
    insert(stack_.size(), e, false);
  }
  // Entries above `at` move up; the parser moves them too.
  std::uint64_t insert(std::size_t at, element e, bool tracked) {
    if (tracked) e.id = ++last_id_;
    if (e.level == 0) e.level = at > 0 ? stack_[at - 1].level + 1 : 1;
    charge(stack_.size() - at, kLookupWeight);
    stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(at), e);
    if (count_.size() <= e.tag) count_.resize(tags_.end() + 1);
    if (e.foreign()) ++foreign_;
    else ++count_[e.tag];
    if (e.tag == TEMPLATE && !e.foreign()) ++template_depth_;
    if (tracked) position_.resize(e.id + 1, npos);
    renumber_from(at);
    estimate_.depth = std::max(estimate_.depth, e.level);
    // Elements put before tables take no level of the tree, but hardly more
    // than every third element of the stack can be one.
    if (stack_.size() > 2 * limits_.depth) estimate_.depth = std::max(estimate_.depth, limits_.depth + 1);
    return e.id;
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
    if (e.foreign()) --foreign_;
    else --count_[e.tag];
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
  // The elements from `at` up close; the html element never does.
  void pop_through(std::size_t at) {
    while (stack_.size() > std::max<std::size_t>(at, 1)) pop();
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
  void insert_entry(std::size_t entry, formatting f) {
    charge(formatting_.size() - entry, kLookupWeight);
    formatting_.insert(formatting_.begin() + static_cast<std::ptrdiff_t>(entry), std::move(f));
    for (std::size_t m = markers_.size(); m-- > 0 && markers_[m] >= entry;) ++markers_[m];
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
      formatting_[i].id = push(formatting_[i].tag, true);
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
  // place in the list (the parser may put it a little later there) and opens
  // just above the block.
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
      // Of the elements between, from the block down, the parser copies
      // those it lists among the first three (each copy takes its element's
      // place); another it lists it only takes off the list, and it stays
      // open where it is; one it does not list leaves the stack.
      std::uint64_t copies[3] = {};
      std::size_t copied = 0;
      for (std::size_t i = block, passed_over = 1; i-- > at + 1 && !passed(); ++passed_over) {
        std::size_t between = entry_of(stack_[i].id);
        if (between != npos && passed_over > 3) {
          erase_entry(between);
        } else if (between != npos) {
          make_implied(formatting_[between]);
          copies[copied++] = stack_[i].id;
        } else {
          erase(i);
          --block;
        }
      }
      // The copies hang in a chain from the element below the formatting
      // element, the block from the last; the new element holds what the
      // block held, which moves with it (but what a table held as its
      // sibling, put before it, does not: it is not taken to move up).
      auto is_copy = [&](std::uint64_t e) { return e != 0 && std::find(copies, copies + copied, e) != copies + copied; };
      std::size_t level = stack_[at - 1].level;
      for (std::size_t i = at + 1; i < block; ++i)
        if (is_copy(stack_[i].id)) stack_[i].level = ++level;
      const std::size_t block_level = stack_[block].level;
      const bool table = is(block, TABLE);
      stack_[block].level = ++level;
      for (std::size_t i = block + 1; i < stack_.size(); ++i)
        if (!table || level + 1 > block_level) stack_[i].level = stack_[i].level + level + 1 - block_level;
      // Below an element it only took off the list the chain may hang
      // deeper than the block did: what the block held, closed or not, goes
      // deeper with it.
      if (level + 1 > block_level) estimate_.depth += level + 1 - block_level;
      make_implied(formatting_[entry_of(id)]);
      erase(at);
      --block;
      // The new element goes on the list just after the copy nearest the
      // block, or where the formatting element stood.
      const std::size_t stood = entry_of(id);
      formatting moved = formatting_[stood];
      erase_entry(stood);
      const std::size_t place = copied > 0 ? entry_of(copies[0]) + 1 : stood;
      element copy{tag, tag, tags_.kinds(tag), kHtml, 0, {}, stack_[block].level + 1};
      moved.id = insert(block + 1, copy, true);
      insert_entry(place, std::move(moved));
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
  // The parser resets its insertion mode by the tags of the open elements
  // whatever their kind, and fails an assertion when it finds a foreign
  // element there (a select or a cell of svg in a table, say): such an
  // element is to be renamed (see start_tag).
  bool resets_mode(std::uint32_t tag) const {
    return (tags_.kinds(tag) & (kTablePart | kRowGroup)) || tag == SELECT || tag == TEMPLATE || tag == HTML ||
           tag == HEAD || tag == BODY || tag == FRAMESET;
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
      TEXTAREA, NOFRAMES, FONT, INPUT, KEYGEN, COLGROUP, NOSCRIPT, MGLYPH, MALIGNMARK, ANNOTATION_XML, FOREIGNOBJECT,
      DESC, TITLE, MI, MO, MN, MS, MTEXT;
  bool head_ = true;                // the body has not started: the head stands in its place
  bool after_head_ = false;         // the head's end tag came
  bool form_ = false;               // the parser's form element is set
  bool exact_ = true;               // see exact()
  bool rename_ = false;             // see take_rename()
  std::size_t foreign_ = 0;         // foreign elements open
  bool frameset_ = false;           // once a frameset starts, the parser ignores most tags
  bool template_seen_ = false;
  bool standards_ = false;
  bool empty_end_tag_ = false;
  std::size_t template_depth_ = 0;  // templates open
  // For each open template whose first tag came, what that tag makes it
  // hold: a body, or a table's sections, rows or cells (a row or a cell
  // straight in it then gets what a table would imply).
  enum template_holds : std::uint8_t { kBodyRows, kSections, kRows, kCells };
  std::vector<template_holds> template_rows_;
  std::size_t largest_token_ = 0;
  std::uint64_t last_id_ = 0;
  std::uint64_t body_ = 0;  // the body element, once opened
  std::vector<element> stack_;
  std::vector<std::uint32_t> count_;     // open elements per tag id
  std::vector<std::size_t> position_{npos};  // by element id: its place in the stack, or npos
  std::vector<formatting> formatting_;   // the list of active formatting elements
  std::vector<std::size_t> markers_;     // the places of its markers
};

// Whether an attribute value names HTML as the encoding of an annotation of
// math, as the parser reads the value: its character references decoded, its
// case ignored. Only the references of characters those names hold are
// decoded; any other gives a character they do not hold.
bool names_html_encoding(std::string_view value) {
  std::string decoded;
  for (std::size_t i = 0; i < value.size() && decoded.size() <= 21; ++i) {
    if (value[i] != '&') {
      decoded += lower_ascii(value[i]);
      continue;
    }
    std::size_t k = i + 1;
    unsigned long code = 0;
    if (k < value.size() && value[k] == '#') {
      const bool hex = k + 1 < value.size() && (value[k + 1] == 'x' || value[k + 1] == 'X');
      std::size_t digits = k + (hex ? 2 : 1), j = digits;
      for (; j < value.size(); ++j) {
        const char d = lower_ascii(value[j]);
        const int v = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10 : -1;
        if (v < 0) break;
        code = std::min(code * (hex ? 16 : 10) + static_cast<unsigned long>(v), 0x110000ul);
      }
      if (j == digits) {
        decoded += '&';
        continue;
      }
      decoded += code < 0x80 ? lower_ascii(static_cast<char>(code)) : '\x80';
      i = j < value.size() && value[j] == ';' ? j : j - 1;
      continue;
    }
    bool named = false;
    for (auto [ref, c] : {std::pair{std::string_view("sol;"), '/'}, {"plus;", '+'}, {"period;", '.'}}) {
      if (value.substr(k, ref.size()) == ref) {
        decoded += c;
        i = k + ref.size() - 1;
        named = true;
        break;
      }
    }
    if (!named) decoded += '&';
  }
  return decoded == "text/html" || decoded == "application/xhtml+xml";
}

// The end of the tag whose attributes start at `i`, read as the parser's
// tokenizer reads it: the offset just past its '>' (the end of the page when
// it has none), whether it closes itself, and how many attributes it has.
struct tag_end_of {
  std::size_t end;
  bool self_closing = false;
  std::size_t attributes = 0;
  bool font_attribute = false;  // one named color, face or size: a font with it ends foreign content
  bool html_encoding = false;   // its (first) encoding attribute names HTML (see names_html_encoding)
};
tag_end_of tag_end(std::string_view html, std::size_t i) {
  enum class state { before_name, name, after_name, before_value, unquoted, after_quoted, self_closing };
  tag_end_of tag{html.size()};
  state s = state::before_name;
  std::size_t name_from = 0;
  std::size_t value_from = 0;
  std::size_t encoding = 0;  // the number of the first attribute named encoding
  auto value = [&](std::string_view v) {
    if (tag.attributes == encoding) tag.html_encoding = names_html_encoding(v);
  };
  for (; i < html.size(); ++i) {
    char c = html[i];
    bool space = is_space(c);
    if (s == state::name && (space || c == '/' || c == '=' || c == '>')) {
      std::string name = lower_ascii(html.substr(name_from, i - name_from));
      tag.font_attribute = tag.font_attribute || name == "color" || name == "face" || name == "size";
      if (name == "encoding" && encoding == 0) encoding = tag.attributes;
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
          value(html.substr(i + 1, close - i - 1));
          i = close;
          s = state::after_quoted;
        } else if (c == '>') {
          tag.end = i + 1;
          return tag;
        } else {
          value_from = i;
          s = state::unquoted;
        }
        break;
      case state::unquoted:
        if (space || c == '>') value(html.substr(value_from, i - value_from));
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

// Whether `c` may follow an end tag's name: a blank, "/" or ">".
bool ends_tag_name(char c) { return is_space(c) || c == '/' || c == '>'; }

// Whether the end tag "</name" (any case), followed by what may end a tag's
// name, stands at `at`.
bool end_tag_at(std::string_view html, std::size_t at, std::string_view name) {
  if (at + 2 + name.size() >= html.size() || html[at] != '<' || html[at + 1] != '/') return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (lower_ascii(html[at + 2 + k]) != name[k]) return false;
  return ends_tag_name(html[at + 2 + name.size()]);
}

// The offset of the end tag that ends the text of a title, textarea or
// element of raw text from `i`, or the end of the page.
std::size_t raw_text_end(std::string_view html, std::size_t i, std::string_view name) {
  while ((i = html.find("</", i)) != std::string_view::npos) {
    if (end_tag_at(html, i, name)) return i;
    i += 2;
  }
  return html.size();
}

// The same for a script, whose text "<!--" escapes: in it a "<script" opens
// a part whose "</script" does not end the text.
std::size_t script_end(std::string_view html, std::size_t i) {
  enum class state { data, escaped, double_escaped };
  state s = state::data;
  int dashes = 0;  // in an escape: the dashes just read, up to two
  // The letters from `at` and the character after them, when it may end a
  // tag's name: whether they name a script, and where that character is.
  auto script_named = [&](std::size_t at, std::size_t& next) {
    std::size_t k = at;
    while (k < html.size() && is_alpha(html[k])) ++k;
    next = k;
    if (k >= html.size() || !ends_tag_name(html[k])) return false;
    return k - at == 6 && lower_ascii(html.substr(at, 6)) == "script";
  };
  const std::size_t n = html.size();
  while (i < n) {
    if (s == state::data) {
      i = html.find('<', i);
      if (i == std::string_view::npos) return n;
      if (end_tag_at(html, i, "script")) return i;
      if (html.substr(i, 4) == "<!--") {
        s = state::escaped;
        dashes = 2;
        i += 4;
      } else {
        ++i;
      }
      continue;
    }
    std::size_t j = html.find_first_of("-<>", i);
    if (j == std::string_view::npos) return n;
    if (j > i) dashes = 0;
    i = j;
    const char c = html[i];
    if (c == '-') {
      dashes = std::min(dashes + 1, 2);
      ++i;
    } else if (c == '>') {
      if (dashes == 2) s = state::data;
      dashes = 0;
      ++i;
    } else {
      dashes = 0;
      std::size_t next = i + 1;
      if (s == state::escaped) {
        if (end_tag_at(html, i, "script")) return i;
        // "<script" followed by what ends a name escapes twice.
        if (next < n && is_alpha(html[next]) && script_named(next, next)) {
          s = state::double_escaped;
          ++next;
        }
      } else if (next < n && html[next] == '/') {
        // "</script" followed by what ends a name goes back to one escape.
        if (script_named(next + 1, next)) {
          s = state::escaped;
          ++next;
        }
      }
      i = std::max(next, i + 1);
    }
  }
  return n;
}

// The rewrite that renames the tag whose name starts at `at`: its second
// letter becomes a character no name of a tag of HTML's holds there, one
// for each letter, so that names that differ stay apart.
rewrite renamed(std::string_view html, std::size_t at) {
  constexpr std::string_view kFor = "0123456789!$%&*+,-.:;@^_|~";
  const char c = lower_ascii(html[at + 1]);
  return {at + 1, c >= 'a' && c <= 'z' ? kFor[static_cast<std::size_t>(c - 'a')] : '?'};
}

// The first "<svg" or "<math" (any case): before it the parser can read no
// foreign content.
std::size_t first_foreign_tag(std::string_view html) {
  for (std::size_t i = 0; (i = html.find('<', i)) != std::string_view::npos; ++i) {
    std::string_view next = html.substr(i + 1, 4);
    if (lower_ascii(next.substr(0, 3)) == "svg" || lower_ascii(next) == "math") return i;
  }
  return html.size();
}

}  // namespace

markup_limits limits_for(std::size_t bytes) {
  return {static_cast<std::size_t>(kMaxNesting), static_cast<std::size_t>(kMaxAttributes),
          kTreeBytes + kTreeBytesPerByte * bytes, (std::size_t{1} << 31) + 64 * bytes};
}

markup_limits limits_for_rendered(std::size_t bytes) {
  markup_limits limits = limits_for(bytes);
  limits.tree = kTreeBytes + kRenderedTreeBytesPerByte * bytes;
  return limits;
}

markup_estimate estimate_markup(std::string_view html, const markup_limits& limits,
                                std::vector<rewrite>* rewrites) {
  constexpr std::string_view kCdata = "<![CDATA[";
  open_stack stack(limits);
  stack.charge_tree(2 * undecodable_bytes(html));
  // Where a CDATA section may start: from the first svg or math on, at every
  // "<![CDATA[" the scan reads as markup, and anywhere from where the stack
  // stops following the parser exactly.
  const bool cdata = rewrites && html.find(kCdata) != std::string_view::npos;
  const std::size_t foreign_from = cdata ? first_foreign_tag(html) : html.size();
  std::size_t inexact_from = html.size();
  std::size_t i = 0;
  std::size_t text_from = 0;  // where the text since the last tag starts
  auto text_until = [&](std::size_t end) {
    if (text_from >= end) return;
    stack.token(end - text_from);
    stack.text(html.substr(text_from, end - text_from));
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
    if (!stack.exact() && inexact_from == html.size()) inexact_from = std::min(i, text_from);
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
      if (cdata && i >= foreign_from && html.substr(i, kCdata.size()) == kCdata) rewrites->push_back({i + 2, '?'});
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
    const std::size_t name_from = k;
    name.clear();
    while (k < html.size() && !is_space(html[k]) && html[k] != '/' && html[k] != '>') name += lower_ascii(html[k++]);
    tag_name tag = stack.tag(name);
    tag_end_of found = tag_end(html, k);
    stack.token(found.end - i, found.attributes);
    const std::size_t tag_from = i;
    i = text_from = found.end;
    stack.attributes(found.attributes);
    if (end) {
      stack.end_tag(tag);
      if (stack.take_rename() && rewrites) rewrites->push_back(renamed(html, name_from));
      continue;
    }
    // A raw-text element reads its content as text even when its tag closes
    // itself.
    bool raw_text = stack.raw_text(tag.id);
    stack.start_tag(tag, {html.substr(k, found.end - k), found.attributes, found.self_closing, found.font_attribute,
                          found.html_encoding});
    if (stack.take_rename() && rewrites) rewrites->push_back(renamed(html, name_from));
    if (!stack.exact() && inexact_from == html.size()) inexact_from = tag_from;
    if (raw_text && !stack.passed()) {
      // Only a plaintext's text is text of the page, for which formatting
      // opens again; it runs to the end.
      const bool plaintext = name == "plaintext";
      std::size_t close = plaintext ? html.size() : name == "script" ? script_end(html, i) : raw_text_end(html, i, name);
      stack.token(close - i);
      if (plaintext) stack.text(html.substr(i, close - i));
      else stack.text_node(close - i);
      i = text_from = close;
      stack.close_raw_text(tag.id);
      if (close < html.size()) {
        // The end tag that closes the text closes the element, and nothing else.
        tag_end_of closing = tag_end(html, close + 2 + name.size());
        stack.token(closing.end - close, closing.attributes);
        stack.attributes(closing.attributes);
        i = text_from = closing.end;
      }
    }
  }
  if (cdata) {
    for (std::size_t at = std::max(foreign_from, inexact_from); (at = html.find(kCdata, at)) != std::string_view::npos;
         at += kCdata.size())
      rewrites->push_back({at + 2, '?'});
  }
  if (rewrites) {
    auto by_place = [](const rewrite& a, const rewrite& b) { return a.at < b.at; };
    auto same_place = [](const rewrite& a, const rewrite& b) { return a.at == b.at; };
    std::sort(rewrites->begin(), rewrites->end(), by_place);
    rewrites->erase(std::unique(rewrites->begin(), rewrites->end(), same_place), rewrites->end());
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
