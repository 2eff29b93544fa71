// What the converter spends finding the lines of the links it reads: for each
// pair of brackets in a paragraph or heading it looks for the line of the
// closing one from the first line of that block.
#include <md4c.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rag/markdown_html.hpp"
#include "rag/markdown_html_syntax.hpp"

namespace vey::Markdown_html {

namespace {

// A pair of brackets is looked up at most three times: as the label of a
// full reference after the pair before it, then as an inline link and as a
// reference of its own.
constexpr std::size_t kLookups = 3;

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A line ends at "\n", at "\r\n" (counted at its "\n") or at a lone "\r".
bool ends_line(std::string_view text, std::size_t at) {
  return text[at] == '\n' || (text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n'));
}

std::size_t line_start(std::string_view text, std::size_t at) {
  while (at > 0 && !Syntax::is_line_end(text[at - 1])) --at;
  return at;
}

std::size_t line_end(std::string_view text, std::size_t at) {
  while (at < text.size() && !Syntax::is_line_end(text[at])) ++at;
  return at;
}

// True when the byte at `at` follows an odd run of backslashes.
bool escaped(std::string_view text, std::size_t at) {
  std::size_t slashes = 0;
  while (at > slashes && text[at - slashes - 1] == '\\') ++slashes;
  return slashes % 2 == 1;
}

// Whether the line from `start` to `end` is surely a link reference
// definition whole, for the converter, where it opens a paragraph or follows
// such lines that do: up to three spaces, a label of at most 999 bytes with a
// letter or digit and no bracket but escaped ones, ":", blanks, then a
// destination and maybe a title as Syntax::destination_and_title reads them
// and nothing after, not even white space. The converter takes such lines out
// of the paragraph before it looks for links.
bool definition_line(std::string_view text, std::size_t start, std::size_t end) {
  std::size_t at = start;
  while (at < end && at - start < 3 && text[at] == ' ') ++at;
  if (at >= end || text[at] != '[') return false;
  const std::size_t label = ++at;
  bool letters = false;
  for (; at < end && text[at] != ']'; ++at) {
    if (text[at] == '[') return false;
    if (text[at] == '\\' && at + 1 < end && Syntax::is_punct(text[at + 1]))
      ++at;
    else
      letters = letters || is_alnum(text[at]);
  }
  if (at >= end || at - label > 999 || !letters || at + 1 >= end || text[at + 1] != ':') return false;
  at += 2;
  while (at < end && Syntax::is_blank(text[at])) ++at;
  if (at >= end) return false;
  auto after = Syntax::destination_and_title(text, at, end);
  return after && *after == end;
}

// Brackets the copy of the text keeps: those of "<![CDATA[" and "]]>", which
// open and close blocks of HTML.
bool kept(std::string_view text, std::size_t at) {
  auto at_ = [&](std::size_t from, std::string_view s) { return text.substr(from).starts_with(s); };
  if (text[at] == ']') return at_(at, "]]>") || (at >= 1 && at_(at - 1, "]]>"));
  return (at >= 2 && at_(at - 2, "<![CDATA[")) || (at >= 8 && at_(at - 8, "<![CDATA["));
}

// What a label spanning lines costs the converter each time it looks it up:
// it joins the label's lines into one, byte by byte and line by line.
std::size_t joined(std::size_t bytes, std::size_t lines) { return bytes + lines; }

// For each counted "]", kLookups times its place in its run of lines since
// the last blank line (the first line of the run has place 1), and twice the
// joining of everything since the run's start, leaving out the definitions
// that open a paragraph. A blank line holds only spaces and tabs, as the
// converter has it. Every block the converter reads links in lies within
// such a run, whatever the blocks around it.
template <class Counted>
std::size_t steps_of_runs(std::string_view text, Counted counted) {
  std::size_t steps = 0;
  std::size_t place = 0;
  std::size_t run = 0;      // where the run starts
  bool definitions = true;  // the lines of this run so far are definitions
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = line_end(text, start);
    std::size_t blank = start;
    while (blank < end && Syntax::is_blank(text[blank])) ++blank;
    if (blank == end) {
      place = 0;
      definitions = true;
    } else {
      if (place++ == 0) run = start;
      definitions = definitions && definition_line(text, start, end);
      if (!definitions)
        for (std::size_t i = start; i < end; ++i)
          if (text[i] == ']' && counted(i)) steps += kLookups * place + 2 * joined(i - run, place);
    }
    start = end + (end < text.size());
    if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return steps;
}

// The line of each offset, asked for in about increasing order.
class line_numbers {
 public:
  explicit line_numbers(std::string_view text) : text_(text) {}

  std::size_t of(std::size_t at) {
    for (; at_ < at; ++at_)
      if (ends_line(text_, at_)) ++line_;
    for (; at_ > at; --at_)
      if (ends_line(text_, at_ - 1)) --line_;
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 0;
};

// The steps of the bracket pairs of the text's paragraphs and headings,
// counted while the converter parses a copy of the text whose brackets are
// commas (but for those kept()): the copy has no link to look for, and its
// blocks are the text's. A comma stands where a bracket does in every rule
// of the converter that shapes blocks or the spans around links: punctuation
// that may be escaped, in no name of an HTML tag or attribute but in its
// values, in no e-mail address, no list marker, no entity. Only link
// reference definitions, which need brackets, part the two: they are taken
// out of the start of a paragraph (its later lines then count from a later
// first line) and, when they make a whole setext heading, leave its underline
// to begin a paragraph that takes in the lines after it. From such a heading
// on the blocks of the copy are not trusted: `cut` gets where it starts.
//
// The converter hands out the text of a block in order of place, and a block
// starts on a line after the last text of the block before; text that starts
// a line right after that or after a blank line starts its block. Brackets
// handed out as plain text (neither code, HTML nor an autolink, nor escaped)
// are the ones the converter pairs: an opener waits on a stack until a "]"
// takes the last one. A pair costs the converter the place of its "]" in its
// block, twice when a "(" after it is surely no inline link; or, when the
// next pair's opener stands right after its "]", the place of that pair's
// "]"; and a pair whose brackets stand on different lines twice the joining
// of its label.
class block_steps {
  struct opener {
    std::size_t at;
    std::size_t line;
  };
  // Openers beyond these are taken to stand at the start of the text.
  static constexpr std::size_t kMostOpenersHeld = std::size_t{1} << 20;

 public:
  block_steps(std::string_view text, std::size_t enough)
      : text_(text), copy_(text), lines_(text), enough_(enough) {
    for (std::size_t i = 0; i < copy_.size(); ++i)
      if ((copy_[i] == '[' || copy_[i] == ']') && !kept(text, i)) copy_[i] = ',';
  }

  // The steps, or a count above `enough`; std::nullopt when the parse
  // failed.
  std::optional<std::size_t> count() {
    MD_PARSER parser{0, 0, &enter_block, &leave_block, &enter_span, &leave_span, &text_of, nullptr, nullptr};
    const int failed = md_parse(copy_.data(), static_cast<MD_SIZE>(copy_.size()), &parser, this);
    if (failed && !stopped_) return std::nullopt;
    return steps_;
  }

  std::optional<std::size_t> cut() const { return cut_; }

 private:
  static block_steps& of(void* user) { return *static_cast<block_steps*>(user); }

  static int enter_block(MD_BLOCKTYPE type, void*, void* user) {
    auto& b = of(user);
    b.end_block();
    b.block_ = type;
    b.outer_.push_back(type);
    return b.stopped_;
  }
  static int leave_block(MD_BLOCKTYPE, void*, void* user) {
    auto& b = of(user);
    b.end_block();
    b.outer_.pop_back();
    b.block_ = b.outer_.empty() ? MD_BLOCK_DOC : b.outer_.back();
    return b.stopped_;
  }
  static int enter_span(MD_SPANTYPE type, void*, void* user) {
    if (type == MD_SPAN_A) ++of(user).autolinks_;
    return 0;
  }
  static int leave_span(MD_SPANTYPE type, void*, void* user) {
    if (type == MD_SPAN_A) --of(user).autolinks_;
    return 0;
  }
  static int text_of(MD_TEXTTYPE type, const MD_CHAR* at, MD_SIZE size, void* user) {
    auto& b = of(user);
    const auto begin = reinterpret_cast<std::uintptr_t>(b.copy_.data());
    const auto from = reinterpret_cast<std::uintptr_t>(at) - begin;
    // Line breaks and replaced characters are handed out from elsewhere.
    if (size == 0 || reinterpret_cast<std::uintptr_t>(at) < begin || from + size > b.copy_.size()) return 0;
    b.piece(type, from, size);
    return b.stopped_;
  }

  bool links_read() const { return block_ != MD_BLOCK_CODE && block_ != MD_BLOCK_HTML; }
  // A paragraph: in a tight list item the converter reports none.
  bool paragraph() const { return block_ == MD_BLOCK_P || block_ == MD_BLOCK_LI; }

  void piece(MD_TEXTTYPE type, std::size_t from, std::size_t size) {
    const std::size_t line = lines_.of(from);
    if (links_read()) {
      if (!started_) start_block(from, line);
      if (line != line_) next_line(from, line);
      if (!definitions_) {
        const bool marks = type == MD_TEXT_NORMAL && autolinks_ == 0;
        for (std::size_t i = from; marks && i < from + size; ++i)
          if ((text_[i] == '[' || text_[i] == ']') && !escaped(text_, i)) bracket(i, i > from);
      }
      last_ = from + size - 1;
    }
    free_line_ = std::max(free_line_, lines_.of(from + size - 1) + 1);
  }

  void start_block(std::size_t from, std::size_t line) {
    started_ = true;
    first_ = from;
    const bool starts_there = line <= free_line_ || blank_before(from);
    first_line_ = starts_there ? line : free_line_;
    line_ = line;
    definitions_ = starts_there && paragraph() && definition_line(text_, line_start(text_, from), line_end(text_, from));
    taken_out_ = definitions_;
  }

  void next_line(std::size_t from, std::size_t line) {
    const bool next = line == line_ + 1;
    line_ = line;
    if (!definitions_) return;
    definitions_ = next && definition_line(text_, line_start(text_, from), line_end(text_, from));
    taken_out_ += definitions_;
  }

  // Whether the line before the one of `at` is of no paragraph or heading:
  // it holds only spaces, tabs and block quote markers.
  bool blank_before(std::size_t at) const {
    std::size_t start = line_start(text_, at);
    if (start == 0) return false;
    std::size_t i = start - 1;  // the line end before
    if (text_[i] == '\n' && i > 0 && text_[i - 1] == '\r') --i;
    while (i > 0 && (Syntax::is_blank(text_[i - 1]) || text_[i - 1] == '>')) --i;
    return i == 0 || Syntax::is_line_end(text_[i - 1]);
  }

  std::size_t place(std::size_t at) {
    const std::size_t line = lines_.of(at);
    return line - std::min(line, first_line_ + taken_out_) + 1;
  }

  void bracket(std::size_t at, bool after_in_piece) {
    if (text_[at] == '[') {
      const std::size_t start = after_in_piece && text_[at - 1] == '!' ? at - 1 : at;
      if (pushed_++ == 0) first_pushed_ = start;
      if (held_.size() == openers_ && held_.size() < kMostOpenersHeld) held_.push_back({at, lines_.of(at)});
      ++openers_;
      return;
    }
    if (openers_ == 0) return;
    // An opener not held stands, at the earliest, at the start of the text.
    opener open{0, first_line_};
    if (held_.size() == openers_) {
      open = held_.back();
      held_.pop_back();
    }
    --openers_;
    // The label is joined for the pair's own lookup and for the one of the
    // pair before.
    if (const std::size_t line = lines_.of(at); line > open.line) charge(2 * joined(at - open.at, line - open.line));
    if (pending_) {
      const bool adjacent = pushed_ == 1 && first_pushed_ == pending_close_ + 1;
      if (!adjacent)
        charge(pending_place_ * pending_lookups_);
      else
        charge(at > pending_close_ + 2 ? place(at) : pending_place_);
    }
    pushed_ = 0;
    pending_ = true;
    pending_close_ = at;
    pending_place_ = place(at);
    pending_lookups_ = 1;
    if (at + 1 < text_.size() && text_[at + 1] == '(') {
      if (line_end_ <= at) line_end_ = line_end(text_, at + 1);
      pending_lookups_ += !Syntax::inline_link(text_, at + 1, line_end_);
    }
  }

  void charge(std::size_t steps) {
    steps_ += steps;
    if (steps_ > enough_) stopped_ = true;
  }

  void end_block() {
    if (!started_) return;
    if (block_ == MD_BLOCK_H && definitions_heading()) {
      cut_ = line_start(text_, first_);
      stopped_ = true;
    } else if (pending_) {
      charge(pending_place_ * pending_lookups_);
    }
    started_ = pending_ = false;
    openers_ = pushed_ = 0;
    held_.clear();
  }

  // Whether the converter may take the heading just read for link reference
  // definitions whole: it opens with "[", bears a "]:", and is no ATX
  // heading (their lines keep what follows "#").
  bool definitions_heading() const {
    if (text_[first_] != '[') return false;
    std::size_t before = first_;
    while (before > 0 && Syntax::is_blank(text_[before - 1])) --before;
    if (before > 0 && text_[before - 1] == '#') return false;
    return text_.substr(first_, line_end(text_, last_) - first_).find("]:") != std::string_view::npos;
  }

  std::string_view text_;
  std::string copy_;
  line_numbers lines_;
  std::size_t enough_;
  std::size_t steps_ = 0;
  bool stopped_ = false;
  std::optional<std::size_t> cut_;

  std::vector<MD_BLOCKTYPE> outer_;  // the blocks entered and not left
  MD_BLOCKTYPE block_ = MD_BLOCK_DOC;
  int autolinks_ = 0;
  std::size_t free_line_ = 0;  // the line after the last text handed out
  std::size_t line_end_ = 0;   // the end of the line last looked for

  // The block being read.
  bool started_ = false;
  std::size_t first_ = 0;        // where its first text stands
  std::size_t last_ = 0;         // its last byte handed out
  std::size_t first_line_ = 0;   // its first line, or a line before it
  std::size_t line_ = 0;         // the line of its last text
  bool definitions_ = false;     // its lines so far are definitions
  std::size_t taken_out_ = 0;    // the definition lines the converter takes out
  std::size_t openers_ = 0;      // "[" waiting for a "]"
  std::vector<opener> held_;     // the first of them
  std::size_t pushed_ = 0;       // openers since the last pair
  std::size_t first_pushed_ = 0; // where the first of them starts
  bool pending_ = false;         // a pair whose cost waits for the next
  std::size_t pending_close_ = 0;
  std::size_t pending_place_ = 0;
  std::size_t pending_lookups_ = 0;
};

}  // namespace

std::size_t link_line_steps_by_blocks(std::string_view markdown, std::size_t enough) {
  auto all = [](std::size_t) { return true; };
  block_steps counter(markdown, enough);
  const auto steps = counter.count();
  if (!steps) return steps_of_runs(markdown, all);
  if (*steps > enough || !counter.cut()) return *steps;
  const std::size_t cut = *counter.cut();
  return *steps + steps_of_runs(markdown, [&](std::size_t at) { return at >= cut; });
}

std::size_t link_line_steps(std::string_view markdown, std::size_t enough) {
  const std::size_t runs = steps_of_runs(markdown, [](std::size_t) { return true; });
  if (runs <= enough) return runs;
  // The copy's kept brackets cost its own parse what they would cost the
  // text's.
  if (steps_of_runs(markdown, [&](std::size_t at) { return kept(markdown, at); }) > enough) return runs;
  return std::min(runs, link_line_steps_by_blocks(markdown, enough));
}

}  // namespace vey::Markdown_html
