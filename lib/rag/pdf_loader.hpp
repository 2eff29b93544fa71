#pragma once

#include <string_view>

#include "rag/document.hpp"

namespace vey {

// One document per page, in page order, with "page" (from 1) beside the four
// file keys; "application/pdf". A page's text is what its content streams
// show through fonts it can decode (Pdf_fonts): strings joined as shown, a
// line feed for a Td or TD moving down more than 10 units and for the
// apostrophe operator (whose string is dropped); text before the first Tf or
// under an unknown font is dropped; form XObjects are not followed.
//
// A file that opens only with a password logs "Pdf_loader: PDF is
// encrypted/password-protected: <canonical path>"; one that is no PDF or too
// damaged (a page tree deeper than 1,000 levels among them) logs
// "Pdf_loader: extraction failed for <path>: <why>"; both give no documents.
// A page whose content does not parse, decodes to more than 100 MiB or
// would give a longer text gives an empty text (warning "Pdf_loader:
// operator parse failed: <why>"); a font whose ToUnicode map decodes to
// more fails. A failed size query or page list fails `load`. The reader
// never writes to standard error.
//
// Time grows with the bytes read and decoded, each stream decoded once per
// load; memory stays near the documents' size (content is read as it is
// decoded).
namespace Pdf_loader {
Document::make_result make(const Workspace::t& workspace, std::string_view path);
}

}  // namespace vey
