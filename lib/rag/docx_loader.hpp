#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "rag/document.hpp"

namespace vey {

// One document with the text of "word/document.xml": paragraphs end with a
// line feed, w:tab gives a tab, w:br a line feed, only w:t character data
// counts. An archive that does not open, lacks that entry, holds it in a
// method other than stored or deflated, or larger than
// Zip_archive::kMaxEntrySize logs "Docx_loader: extraction failed for <path>:
// <why>"; malformed XML (an entity declaration and nesting past kMaxNesting
// included) logs "Docx_loader: XML parse failed for <path>: <why>"; both give
// no documents. A failed size query fails `load`.
namespace Docx_loader {
// Deepest nesting of elements a document part may have.
inline constexpr std::size_t kMaxNesting = 4096;

Document::make_result make(const Workspace::t& workspace, std::string_view path);
// The text of a document part; the reader's failure text for malformed XML,
// an entity declaration, or an entity other than the five predefined ones;
// "XML nesting deeper than 4096 levels" for elements nested deeper than
// kMaxNesting.
std::expected<std::string, std::string> extract_text(std::string_view xml);
// The bytes the XML reader reads again (the unfinished token at the start of
// each run it is handed) while extracting the text of `xml` handed in pieces
// of `piece` bytes, as the archive reader hands them.
std::size_t bytes_reread_for_tests(std::string_view xml, std::size_t piece);
}  // namespace Docx_loader

}  // namespace vey
