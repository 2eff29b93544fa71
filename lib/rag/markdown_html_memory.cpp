// What the converter holds at once while it converts: records of every block
// and line of the text, of its open containers and link reference
// definitions (all kept to the end), the marks of the block whose inlines it
// reads, and the attributes of the link it writes. Its arrays grow by half
// with realloc, so the last two sizes of each are live at once.
#include <algorithm>

#include "rag/markdown_html.hpp"
#include "rag/markdown_html_syntax.hpp"

namespace vey::Markdown_html {

namespace {

// The converter's records on this platform, in bytes.
constexpr std::size_t kMark = 20;
constexpr std::size_t kBlock = 8;
constexpr std::size_t kVerbatimLine = 12;  // a line of code
constexpr std::size_t kContainer = 24;
constexpr std::size_t kDefinition = 40;
// Beside each definition's record: its hash table of them (1.25 pointers
// each, and lists of the ones sharing a bucket, grown by half) and the
// allocator's rounding of the copies a definition keeps of a label and a
// title that span lines.
constexpr std::size_t kDefinitionExtra = 100;
// The allocator's rounding of the few arrays and the converter's small
// blocks.
constexpr std::size_t kSlack = std::size_t{64} << 10;

// The bytes an array grown to hold `count` records of `size` bytes holds at
// its peak: it starts at `first` records and grows by half whenever full, and
// a growth holds the old copy and the new one.
std::size_t grown(std::size_t count, std::size_t size, std::size_t first) {
  if (count == 0) return 0;
  std::size_t capacity = first;
  std::size_t before = 0;
  while (capacity < count) {
    before = capacity;
    capacity += capacity / 2;
  }
  return (capacity + before) * size;
}

// Marks the converter may make of the byte at `at` (the first of an escape
// counts for both): every character it may take for emphasis, code, an
// entity, raw HTML or an autolink (two), a bracket ("[" and "![" three), a
// NUL. Bytes in code spans, raw HTML and container markers count too.
std::size_t marks_of(std::string_view text, std::size_t at, bool& escape) {
  switch (text[at]) {
    case '\\':
      escape = at + 1 < text.size() && (Syntax::is_punct(text[at + 1]) || Syntax::is_line_end(text[at + 1]));
      return escape ? 1 : 0;
    case '*':
    case '_':
    case '`':
    case '&':
    case ';':
    case ']':
    case '\0':
      return 1;
    case '<':
      return 2;
    case '[':
      return 3;
    default:
      return 0;
  }
}

// The container markers that open the line at `start` (up to `end`): blanks,
// ">" and list item markers ("-", "+", "*" or up to nine digits and "." or
// ")", before a blank or the line's end). The converter opens containers only
// there, and continues them only with ">" there or with indentation of at
// least two columns a level (a tab giving up to four).
struct prefix {
  std::size_t quotes = 0;
  std::size_t items = 0;
  std::size_t spaces = 0;
  std::size_t tabs = 0;

  // The containers open after the line, when it opens any.
  std::size_t levels() const { return quotes + items + spaces / 2 + 2 * tabs; }
};

prefix prefix_of(std::string_view text, std::size_t start, std::size_t end) {
  prefix p;
  std::size_t at = start;
  auto blank_or_end = [&](std::size_t i) { return i >= end || Syntax::is_blank(text[i]); };
  while (at < end) {
    if (Syntax::is_blank(text[at])) {
      ++(text[at] == ' ' ? p.spaces : p.tabs);
      ++at;
    } else if (text[at] == '>') {
      ++p.quotes;
      ++at;
    } else if ((text[at] == '-' || text[at] == '+' || text[at] == '*') && blank_or_end(at + 1)) {
      ++p.items;
      ++at;
    } else if (text[at] >= '0' && text[at] <= '9') {
      std::size_t digits = at;
      while (digits < end && digits - at < 9 && text[digits] >= '0' && text[digits] <= '9') ++digits;
      if (digits >= end || (text[digits] != '.' && text[digits] != ')') || !blank_or_end(digits + 1)) break;
      ++p.items;
      at = digits + 1;
    } else {
      break;
    }
  }
  return p;
}

}  // namespace

std::size_t converter_peak_bytes(std::string_view markdown) {
  std::size_t block_bytes = 0;  // records of blocks and lines, kept to the end
  std::size_t depth = 0;        // containers open at once, at most
  std::size_t definitions = 0;  // "]:", which every definition holds
  // Runs of lines between blank lines: every block whose inlines the
  // converter reads (a paragraph, a heading) lies within one, and so do the
  // targets and titles of every link.
  std::size_t most_marks = 0;
  std::size_t longest_run = 0;
  std::size_t most_specials = 0;  // "&" and NUL, which split attributes
  std::size_t marks = 0;
  std::size_t run_start = 0;
  std::size_t specials = 0;
  bool in_run = false;
  for (std::size_t start = 0; start < markdown.size();) {
    std::size_t end = start;
    while (end < markdown.size() && !Syntax::is_line_end(markdown[end])) ++end;
    std::size_t next = end + (end < markdown.size());
    if (end < markdown.size() && markdown[end] == '\r' && next < markdown.size() && markdown[next] == '\n') ++next;

    std::size_t first = start;
    while (first < end && Syntax::is_blank(markdown[first])) ++first;
    if (first == end) {
      // A blank line: a line of code at most.
      block_bytes += kVerbatimLine;
      if (in_run) {
        most_marks = std::max(most_marks, marks + 1);  // with the closing dummy mark
        longest_run = std::max(longest_run, start - run_start);
        most_specials = std::max(most_specials, specials);
      }
      in_run = false;
    } else {
      if (!in_run) {
        in_run = true;
        run_start = start;
        marks = specials = 0;
      }
      // At most one new block, the line, and for each container it opens an
      // opener and a closer (a list item: of the list and the item).
      const prefix p = prefix_of(markdown, start, end);
      block_bytes += kBlock + kVerbatimLine + kBlock * (2 * p.quotes + 4 * p.items);
      depth = std::max(depth, p.levels());
      for (std::size_t at = start; at < next; ++at) {
        bool escape = false;
        marks += marks_of(markdown, at, escape);
        specials += markdown[at] == '&' || markdown[at] == '\0';
        definitions += markdown[at] == ']' && at + 1 < markdown.size() && markdown[at + 1] == ':';
        if (escape && !Syntax::is_line_end(markdown[at + 1])) ++at;
      }
    }
    start = next;
  }
  if (in_run) {
    most_marks = std::max(most_marks, marks + 1);
    longest_run = std::max(longest_run, markdown.size() - run_start);
    most_specials = std::max(most_specials, specials);
  }
  // Blocks, containers and definitions live to the end. Definitions keep
  // their labels and titles that span lines (no more than the text), and a
  // block's inlines take its marks, copies of labels and titles spanning
  // lines (no more than twice its run), and the two attributes of a link
  // being written: its target and title (no more than its run) and their
  // pieces split at entities and NULs.
  return grown(block_bytes, 1, 512) + grown(depth, kContainer, 16) + grown(definitions, kDefinition, 16) +
         kDefinitionExtra * definitions + markdown.size() + grown(most_marks, kMark, 64) + 3 * longest_run +
         40 * most_specials + kSlack;
}

}  // namespace vey::Markdown_html
