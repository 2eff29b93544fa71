// HTML5 documents: parsing (with the page's character encoding turned into
// UTF-8 first), removal of elements, simple selectors and the text nodes of a
// tree. The one place that talks to the HTML5 parser.
//
// Parsing is bounded inside the parser's run: its allocations are held to a
// tree of a constant plus a multiple of the page's size, its processor time
// to a budget of the page's size (work_budget), and a check the parser fails
// ends that parse with an error: none of them ends the process. A page whose
// elements nest deeper than kMaxNesting levels is refused after the parse.
// Before the parser sees it, a linear estimate (see html_nesting.hpp)
// refuses a page it can tell is past a bound, sparing the parser's time and
// memory; only its depth refusal is relied on, for loops of the parser's own
// in which no clock is read (a character of text compares the formatting
// elements it opens again with every open element). Nothing here recurses
// on the machine stack.
// A Document and its Nodes may be read by several threads at once; `remove`
// needs exclusive access. Parses may run on several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vey::Html {

struct markup_limits;

// The processor time the parse of a page of `bytes` bytes (as UTF-8) may
// take, on the thread that runs it: a base and a constant per byte, fixed
// before the parse starts; ordinary pages take a small part of it. (Builds
// with a sanitizer, which slows the parser, give it a few times as much.)
inline constexpr std::chrono::nanoseconds kWorkBase = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kWorkPerByte = std::chrono::microseconds(2);
std::chrono::nanoseconds work_budget(std::size_t bytes);

// Deepest nesting of elements a page may have.
inline constexpr int kMaxNesting = 4096;
// Most attributes one tag may have.
inline constexpr int kMaxAttributes = 4096;

// "tag", "tag.class" or ".class": an element of that (lower-case) tag name
// whose class attribute holds the class among its blank-separated words.
class Selector {
 public:
  // Fails with "unsupported selector: <text>" for anything but the three
  // forms (names of letters, digits, "-" and "_").
  static std::expected<Selector, std::string> parse(std::string_view text);

  const std::string& tag() const { return tag_; }          // "" matches any tag
  const std::string& class_name() const { return class_; }  // "" matches without a class

 private:
  std::string tag_;
  std::string class_;
};

// A node of a parsed document; valid while its Document lives and the node
// has not been removed. Cheap to copy.
class Node {
 public:
  enum class Kind { Document, Element, Text, Comment };

  Kind kind() const;
  // The element's tag name in lower case; "" for other kinds.
  std::string tag() const;
  // A text's characters (character references decoded) or a comment's; ""
  // for other kinds.
  std::string_view text() const;
  // The value of an element's attribute; absent when it has none (or this is
  // no element).
  std::optional<std::string_view> attribute(std::string_view name) const;
  // Element and document children in order; none for other kinds.
  std::vector<Node> children() const;
  bool matches(const Selector& selector) const;
  // The text nodes at or below this node, in document order (comments and
  // attribute values are not text).
  std::vector<std::string_view> texts() const;

  friend bool operator==(const Node& a, const Node& b) { return a.node_ == b.node_; }

 private:
  friend class Document;
  explicit Node(const void* node) : node_(node) {}
  const void* node_;
};

// How parse learns the encoding of its bytes.
enum class Encoding {
  Declared,  // the page's own declaration (see Document::parse)
  Utf8,      // UTF-8 whatever the page says (text produced as UTF-8)
};

// What a parse took, beside what the pre-check charged for it (see
// markup_estimate); the charge may fall short of what was built.
struct parse_cost {
  std::size_t elements_charged = 0;
  std::size_t bytes_charged = 0;
  std::size_t depth_charged = 0;   // the deepest stack of open elements the pre-check followed
  std::size_t elements_built = 0;  // elements in the tree
  std::size_t depth_built = 0;     // the tree's deepest element (the html element is at 1)
  std::size_t allocations = 0;     // the parser's
  std::size_t peak_bytes = 0;      // the most it held at once, as the allocator reserved it
  std::size_t tokens = 0;          // the tokens it read
  std::size_t entries = 0;         // entries of its vectors it searched or moved
  std::chrono::nanoseconds processor_time{};  // its thread's, from start to end
};

class Document {
 public:
  // Parses a page. With Encoding::Declared the encoding is taken from a
  // byte-order mark, else from a <meta> charset declaration in the first 1024
  // bytes that is usable, else UTF-8 or windows-1252 (see to_utf8); another
  // encoding is converted to UTF-8 first (bytes it cannot convert become
  // U+FFFD). Every limit is the one of a page of `bytes.size()` bytes,
  // whatever the conversion made of it. Fails with the text of the limit a
  // page passes (Html::passed_limit): "HTML nesting deeper than 4096 levels"
  // for one whose elements nest deeper than kMaxNesting, "HTML element with
  // more than 4096 attributes", or the bytes of the tree the parser would
  // build or the steps it would take to mend misnested markup; "HTML parser
  // ran out of memory" when an allocation fails; "HTML markup took the
  // parser more than <ms> ms of processor time, the budget of <n> bytes"
  // past its budget (work_budget of the page as UTF-8); "HTML parser failed
  // its check: <expression> (<file>:<line>)" when the parser fails a check
  // of its own (also logged as a warning).
  static std::expected<Document, std::string> parse(std::string_view bytes,
                                                    Encoding encoding = Encoding::Declared);
  // As parse, keeping `bytes` as the page's text when they need no
  // conversion, so that a large page is not copied.
  static std::expected<Document, std::string> parse_owned(std::string bytes, Encoding encoding = Encoding::Declared);
  // As parse_owned with Encoding::Utf8, for HTML made from a Markdown file
  // of `source_bytes` bytes: every limit is taken from the file's size,
  // however large the HTML made of it (see limits_for_rendered).
  static std::expected<Document, std::string> parse_rendered(std::string html, std::size_t source_bytes);

  // As parse, with the parser's allocations held to `ceiling` bytes (as
  // parse_cost counts them) in place of the page's tree limit: what ends a
  // parse that the pre-check let through. For tests.
  static std::expected<Document, std::string> parse_with_ceiling_for_tests(std::string_view bytes,
                                                                           std::size_t ceiling);
  // As parse, with `budget` in place of the page's processor budget. For
  // tests.
  static std::expected<Document, std::string> parse_with_budget_for_tests(std::string_view bytes,
                                                                          std::chrono::nanoseconds budget);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Node root() const;
  parse_cost cost() const;
  // The elements that match, in document order.
  std::vector<Node> select(const Selector& selector) const;
  // Removes every element that matches, with everything inside it. Nodes
  // taken before and lying in a removed part must not be used afterwards.
  void remove(const Selector& selector);

 private:
  struct impl;
  explicit Document(std::unique_ptr<impl> p);
  // Every limit is taken before any conversion: the page's as read.
  static std::expected<Document, std::string> parse_within(std::string bytes, Encoding encoding,
                                                           markup_limits limits,
                                                           std::optional<std::size_t> ceiling,
                                                           std::optional<std::chrono::nanoseconds> budget = {});
  std::unique_ptr<impl> impl_;
};

// The text nodes below `node`, each trimmed, the empty ones dropped, joined
// with `separator`.
std::string joined_texts(const Node& node, std::string_view separator);

// The page's bytes as UTF-8. The encoding is a byte-order mark's, else the
// first usable label of a <meta> charset in the first 1024 bytes: a label
// HTML lists, or one the C library knows whose encoding reads ASCII as ASCII
// (never UTF-7, TSCII, UTF-16/32, UCS or EBCDIC). Without one, a page that is
// valid UTF-8 stays so, any other is read as windows-1252. The text takes at
// most three bytes per byte (a conversion past that counts as no label).
// Bytes already in UTF-8 come back unchanged (a UTF-8 byte-order mark
// dropped).
std::string to_utf8(std::string bytes);

}  // namespace vey::Html
