// A linear estimate of what building a page's tree would take, made before the
// parser sees it: the parser's work grows with the depth of open elements, with
// the formatting elements it reopens after misnested tags, and with the square
// of a tag's attributes, and its memory with every element it makes, so a page
// that plainly asks too much never reaches it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vey::Html {

// What a page may ask of the tree builder.
struct markup_limits {
  std::size_t depth;       // elements open at once
  std::size_t attributes;  // attributes on one tag
  std::size_t tree;        // bytes of the tree the parser builds (see markup_estimate)
  std::size_t steps;       // the parser's work beyond reading the page (see markup_estimate)
};

// The limits for a page of `bytes` bytes: 4096 levels and 4096 attributes;
// a tree of 32 MiB plus 48 bytes per byte of the page; 2^31 steps plus 64 per
// byte of the page. A step is about the time the
// parser takes to pass one entry of its stack looking for an element (0.7 ns
// where it was measured), so 2^31 is about a second and a half of searching:
// the ordinary pages that open the most (a forum page leaving a thousand
// elements open, a thousand nested blocks around a megabyte of bold text)
// ask for at most half of it, and a page that asks for more takes the parser
// seconds to minutes.
markup_limits limits_for(std::size_t bytes);
// The limits for the HTML made of a Markdown file of `bytes` bytes, which
// may be five times the file: as for a page of its size, but a tree of 32 MiB
// plus 128 bytes per byte of the file (lists of short words take 115 where
// the converter writes a page of twice their size).
markup_limits limits_for_rendered(std::size_t bytes);

struct markup_estimate {
  // The deepest stack of open elements.
  std::size_t depth = 0;
  // The most attributes on one tag (end tags count too).
  std::size_t attributes = 0;
  // The elements the parser makes: one for each start tag, with those it
  // implies (html, head, body, a table's section and row, a p for a "</p>"
  // without one, ...), the formatting elements it opens again where text or
  // a start tag follows their early close (in a table too, where the text is
  // moved out of it), and the copies it makes to mend misnested end tags.
  std::size_t elements = 0;
  // What the parser allocates for the tree, in bytes as the allocator
  // reserves them (each allocation with its header and rounding): every
  // element with its attributes
  // (an element made again copies them), every text and comment node with
  // its text as the parser decodes it (a byte it cannot decode grows to
  // three), and what it holds while it reads the longest token.
  std::size_t tree = 0;
  // The parser's searches, each entry passed weighed by what it costs the
  // parser: the stack searched from the top by tag name at every start or end
  // tag whose rule searches it (whether or not the element is open), the
  // stack searched from the bottom for the last formatting element at every
  // character of text while formatting is open, the list of formatting
  // elements searched and compared with each new one, entries moved by an
  // element opened or closed below the top, and attribute pairs compared for
  // duplicates.
  std::size_t steps = 0;
};

// Simulates a simplified tree builder over the page, from the html element
// and the head or body the parser makes: void elements open nothing; the
// implied closings that keep ordinary pages shallow are applied within the
// scope the parser gives them (a new li, dd, dt, td, th, tr, table section,
// button, select or heading closes an open one of its kind, a block element
// closes an open p, an end tag closes its element); a part of a table
// closes what was opened in the table, its section or its row; in a select
// only options count; svg and math follow the parser's rules for foreign
// content (a tag opens an element of the current node's kind unless it is
// one of HTML's that closes the foreign elements, an end tag closes the
// nearest foreign element of its name, and svg's foreignObject, desc and
// title, math's mi, mo, mn, ms, mtext and an annotation-xml encoded as HTML
// read their content as HTML); formatting elements closed early are opened
// again where text or a tag follows, as the parser does (at most three
// alike), text moved out of a table included; a formatting end tag with a
// block inside its element counts the copies the parser makes to mend it,
// one without a listed element is ignored, as the parser does. Where the
// parser's rules are only approximated (templates, framesets, isindex, after
// "</>"), the estimate errs on the costly side. The text of raw-text elements
// (as the parser reads it: not as foreign content, in a select or a
// frameset), comments and declarations is charged as text. Stops as soon as
// one figure passes its limit.
//
// A byte of the page to replace before the parser sees it.
struct rewrite {
  std::size_t at;
  char with;
};

// When `rewrites` is given, it receives (in order) the bytes the caller is
// to replace before the parser sees the page, where the parser would fail an
// assertion and so end the process:
// - the "[" of each "<![CDATA[" (with "?") that the parser could read as the start of
//   a CDATA section, which it reads only in foreign content: every one from
//   the first "<svg" or "<math" of the page on, but those the scan is
//   certain to be in the text of an element of HTML's read as text, in a tag
//   (its attribute values) or in a comment, which it is while it follows
//   the parser exactly; the section is then read as a comment;
// - the second letter of the name of each foreign element named as a
//   select, a part of a table, a template, html, head, body or frameset,
//   and of the end tag that closes it (with a digit or sign, one for each
//   letter): the parser takes it for HTML's when it looks for what to read
//   next, and such an element of svg or math in a table fails its
//   assertion; renamed, it is an element of its own.
markup_estimate estimate_markup(std::string_view html, const markup_limits& limits,
                                std::vector<rewrite>* rewrites = nullptr);

// The refusal for the first figure past its limit: "HTML nesting deeper than
// 4096 levels", "HTML element with more than 4096 attributes", "HTML markup
// would make the parser build a tree of more than <n> bytes", "HTML markup
// would take the parser more than <n> steps"; none when all are within.
std::optional<std::string> passed_limit(const markup_estimate& estimate, const markup_limits& limits);

}  // namespace vey::Html
