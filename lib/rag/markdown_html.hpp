// Markdown rendered to HTML. The one place that talks to the Markdown
// library.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vey::Markdown_html {

// The HTML of the Markdown with the converter's default dialect (raw HTML
// passed through), except that the converter's link and image targets and
// single-line titles are left empty (they hold no text). Fails, before
// converting, with "Markdown markup would make the converter hold more than
// <n> bytes" when converter_peak_bytes passes 32 MiB plus 48 bytes per byte
// of the Markdown; with "HTML rendered from the Markdown larger than
// 104857600 bytes" as soon as the HTML written would pass
// Document::max_decoded_bytes; with "Markdown link
// references would make the converter read more than <n> bytes of targets and
// titles", before converting, when reference_bytes passes 64 MiB plus 4 bytes
// per byte of the Markdown; with "Markdown links in paragraphs of many lines
// would make the converter take more than <n> steps", before converting, when
// link_line_steps passes 2^32 plus 64 per byte of the Markdown; and when the
// converter fails.
std::expected<std::string, std::string> render(std::string_view markdown);

// At least the bytes the converter holds at once while it converts the
// Markdown (it frees them all before it returns): its records of every block,
// line, open container and link reference definition, the marks of the
// largest run of lines between blank lines (up to three a byte), and copies
// and attributes of link targets and titles, each array as the converter
// grows it. Linear in the text.
std::size_t converter_peak_bytes(std::string_view markdown);

// At least the bytes of link targets and titles the converter hands out for
// link references, once for each use (it reads them twice and writes them
// once more): for each bracketed text, the longest definition the text could
// hold of its label key. Bracketed texts that the converter surely takes for
// inline links are no uses. Inline links hand out at most the bytes of their
// own text. Linear in the text, but for sorting its "]:".
std::size_t reference_bytes(std::string_view markdown);

// The key under which reference_bytes files a label: two labels the
// converter takes for the same share it, and two that share it are the same
// to the converter unless they differ in ">". The converter's own reading:
// bytes decoded as UTF-8 leniently (a sequence of the length its first byte
// gives, overlong or not; any other byte alone), folded by its case folding
// (Unicode 13.0's full folding, so ß matches SS and ς matches Σ), and each run
// of white space (its Unicode space separators and line ends) one space, none
// at either end. ">" counts as white space too (the block quote markers of a
// continued line), and is the key of a label of nothing else; "" for a label
// without text, which no definition has.
std::string label_key(std::string_view label);

// At least the steps the converter takes finding the lines of bracketed
// texts, or a count above `enough`: for each pair of brackets it pairs in a
// paragraph or heading it looks for the line of the closing one from the
// first line of that block, up to three times, and joins a label that spans
// lines. A first count charges each "]" three times its place in its run of
// lines since the last blank line and twice the bytes and lines since the
// run's start, leaving out link reference definitions that surely open a
// paragraph; when that passes `enough`, link_line_steps_by_blocks counts.
// Linear in the text.
std::size_t link_line_steps(std::string_view markdown, std::size_t enough);

// The steps counted in the blocks the converter itself makes of the text (a
// list item's paragraph, a heading, a paragraph in a block quote), from a
// parse of a copy whose brackets form no link: each pair of brackets it
// reads costs the place of its "]" in its block, twice when a "(" after it
// is surely no inline link, or, when the next pair's opener follows it
// directly, the place of that pair's "]"; a pair whose brackets stand on
// different lines also twice the bytes and lines between them. Brackets in
// code, HTML and autolinks, escaped ones and lines of definitions that open
// a paragraph cost nothing. After a setext heading that may be link
// reference definitions whole (its underline then begins a paragraph of the
// lines after it) the first count is taken. Linear in the text.
std::size_t link_line_steps_by_blocks(std::string_view markdown, std::size_t enough);

// Converts the Markdown with its output dropped, no check made first: the
// converter's own allocations, to hold converter_peak_bytes against.
void convert_for_tests(std::string_view markdown);

// The link and image targets and titles the converter hands out as it parses
// the Markdown, in order: what reference_bytes stands for, as the converter
// itself reports it.
struct converter_link {
  std::string target;
  std::string title;
};
std::vector<converter_link> converter_links_for_tests(std::string_view markdown);

// The bytes of those targets and titles together.
std::size_t converter_reference_bytes_for_tests(std::string_view markdown);

}  // namespace vey::Markdown_html
