// A linear estimate of what building a page's tree would take, made before the
// parser sees it: the parser's work grows with the depth of open elements, with
// the formatting elements it reopens after misnested tags, and with the square
// of a tag's attributes, so a page that plainly asks too much never reaches it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vey::Html {

// What a page may ask of the tree builder.
struct markup_limits {
  std::size_t depth;       // elements open at once
  std::size_t attributes;  // attributes on one tag
  std::size_t implied;     // bytes of the elements made without a tag of their own (see markup_estimate)
  std::size_t steps;       // entries the parser's searches pass
};

// The limits for a page of `bytes` bytes: 4096 levels and 4096 attributes;
// implied elements of 4 MiB plus 32 bytes per byte of the page, at most 100
// MiB; 2^26 steps plus 256 per byte of the page.
markup_limits limits_for(std::size_t bytes);

struct markup_estimate {
  // The deepest stack of open elements.
  std::size_t depth = 0;
  // The most attributes on one tag (end tags count too).
  std::size_t attributes = 0;
  // Formatting elements that the parser opens again where text or a tag
  // follows their early close, and those it copies to mend misnested end
  // tags: each weighs 128 bytes plus its attributes' text, which is copied.
  std::size_t implied = 0;
  // Entries of the stack of open elements and of the list of formatting
  // elements that the parser's searches pass (it looks an element up from the
  // bottom of the stack, for every character of text when formatting is
  // open; comparing a new formatting element with each listed one counts 16),
  // and attribute pairs compared for duplicates.
  std::size_t steps = 0;
};

// Simulates a simplified tree builder over the page: void elements open
// nothing; the implied closings that keep ordinary pages shallow are applied
// within the scope the parser gives them (a new li, dd, dt, td, th, tr, table
// section, button, select or heading closes an open one of its kind, a block
// element closes an open p, an end tag closes its element); formatting
// elements closed early are opened again where text or a tag follows, as the
// parser does (at most three alike); a formatting end tag with a block inside
// its element counts the copies the parser makes to mend it. Where the
// parser's rules are only approximated, the estimate errs on the costly side.
// Raw-text elements, comments and declarations are skipped. Stops as soon as
// one figure passes its limit.
markup_estimate estimate_markup(std::string_view html, const markup_limits& limits);

// The refusal for the first figure past its limit: "HTML nesting deeper than
// 4096 levels", "HTML element with more than 4096 attributes", "HTML markup
// would make the parser copy more than <n> bytes of elements", "HTML markup
// would take the parser more than <n> steps"; none when all are within.
std::optional<std::string> passed_limit(const markup_estimate& estimate, const markup_limits& limits);

}  // namespace vey::Html
