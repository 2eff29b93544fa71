// What the converter spends finding the lines of the links it reads: it looks
// for the line of each bracketed text from the first line of its paragraph.
#include <md4c.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rag/markdown_html.hpp"
#include "rag/markdown_html_syntax.hpp"

namespace vey::Markdown_html {

namespace {

// A "]" is looked up from the first line of its paragraph at most three
// times: as the label of a full reference, then as an inline link and as a
// reference of its own.
constexpr std::size_t kLookups = 3;

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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

// kLookups times the place of each counted "]" in its run of lines since the
// last blank line (the first line of the run has place 1), leaving out the
// definitions that open a paragraph. Lines end at "\n", "\r\n" or "\r"; a
// blank line holds only spaces and tabs, as the converter has it.
template <class Counted>
std::size_t steps_of(std::string_view text, Counted counted) {
  std::size_t steps = 0;
  std::size_t place = 0;
  bool definitions = true;  // the lines of this run so far are definitions
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = start;
    while (end < text.size() && !Syntax::is_line_end(text[end])) ++end;
    std::size_t blank = start;
    while (blank < end && Syntax::is_blank(text[blank])) ++blank;
    if (blank == end) {
      place = 0;
      definitions = true;
    } else {
      ++place;
      definitions = definitions && definition_line(text, start, end);
      if (!definitions)
        for (std::size_t i = start; i < end; ++i)
          if (text[i] == ']' && counted(i)) steps += kLookups * place;
    }
    start = end + (end < text.size());
    if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return steps;
}

// Which bytes of the text the converter reads for inline content (not in a
// code block nor in a block of HTML): a copy whose brackets are letters, so
// that it has no link to look for, is parsed, and the text it hands out in
// other blocks is marked. Brackets only make link reference definitions out
// of lines that would be a paragraph's, so every "]" of the text's
// paragraphs stands in one of the copy's.
std::vector<bool> read_inline(std::string_view text) {
  struct marks {
    std::string copy;
    std::vector<MD_BLOCKTYPE> blocks;
    std::vector<bool> inline_bytes;

    static int enter(MD_BLOCKTYPE type, void*, void* user) {
      static_cast<marks*>(user)->blocks.push_back(type);
      return 0;
    }
    static int leave(MD_BLOCKTYPE, void*, void* user) {
      static_cast<marks*>(user)->blocks.pop_back();
      return 0;
    }
    static int span(MD_SPANTYPE, void*, void*) { return 0; }
    static int text(MD_TEXTTYPE, const MD_CHAR* at, MD_SIZE size, void* user) {
      auto& m = *static_cast<marks*>(user);
      const MD_BLOCKTYPE block = m.blocks.empty() ? MD_BLOCK_DOC : m.blocks.back();
      if (block == MD_BLOCK_CODE || block == MD_BLOCK_HTML) return 0;
      // Line breaks and replaced characters are handed out from elsewhere.
      const auto begin = reinterpret_cast<std::uintptr_t>(m.copy.data());
      const auto from = reinterpret_cast<std::uintptr_t>(at) - begin;
      if (reinterpret_cast<std::uintptr_t>(at) < begin || from + size > m.copy.size()) return 0;
      for (std::size_t i = from; i < from + size; ++i) m.inline_bytes[i] = true;
      return 0;
    }
  };
  marks m{std::string(text), {}, std::vector<bool>(text.size())};
  for (char& c : m.copy)
    if (c == '[' || c == ']') c = 'x';
  MD_PARSER parser{0, 0, &marks::enter, &marks::leave, &marks::span, &marks::span, &marks::text, nullptr, nullptr};
  // A parse that fails part way (out of memory) leaves every byte counted.
  if (md_parse(m.copy.data(), static_cast<MD_SIZE>(m.copy.size()), &parser, &m) != 0)
    return std::vector<bool>(text.size(), true);
  return std::move(m.inline_bytes);
}

}  // namespace

std::size_t link_line_steps(std::string_view markdown, std::size_t enough) {
  std::size_t steps = steps_of(markdown, [](std::size_t) { return true; });
  if (steps <= enough) return steps;
  const std::vector<bool> inline_bytes = read_inline(markdown);
  return steps_of(markdown, [&](std::size_t at) { return inline_bytes[at]; });
}

}  // namespace vey::Markdown_html
