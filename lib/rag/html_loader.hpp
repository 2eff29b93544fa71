#pragma once

#include <string_view>

#include "rag/document.hpp"

namespace vey {

// One document: the trimmed texts of the page (read in the encoding it
// declares) without script, style, nav and footer elements, joined with " ".
// An unreadable file, one larger than Document::max_decoded_bytes (refused
// before it is read), and a page the HTML seam refuses (Html::Document::parse)
// fail `load`. "text/html". `make` logs "Html_loader: admitted
// path <path>" and no line for a workspace refusal.
namespace Html_loader {
Document::make_result make(const Workspace::t& workspace, std::string_view path);
}

}  // namespace vey
