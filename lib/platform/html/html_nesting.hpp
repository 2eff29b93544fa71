// A linear estimate of how deep a page's elements nest, taken before the
// parser sees it: the parser's work grows with the square of the depth of
// open elements, so a page that plainly nests too deep never reaches it.
#pragma once

#include <cstddef>
#include <string_view>

namespace vey::Html {

// The deepest stack of open elements a simplified tree builder reaches: void
// elements open nothing; the implied closings that keep ordinary pages shallow
// are applied within the scope the parser gives them (a new li, dd, dt, td,
// th, tr, table section, button, select or heading closes an open one of its
// kind, a block element closes an open p, an end tag closes its element);
// formatting elements closed early are opened again where text or a tag
// follows, as the parser does (at most three alike). Where the parser's rules
// are only approximated, the estimate errs on the deep side. Raw-text
// elements, comments and declarations are skipped. Stops counting at `limit`
// + 1.
std::size_t estimated_depth(std::string_view html, std::size_t limit);

}  // namespace vey::Html
