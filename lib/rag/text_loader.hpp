#pragma once

#include <string_view>

#include "rag/document.hpp"

namespace vey {

// One document holding the file's bytes unchanged; "file_size" = the bytes
// read; "text/plain". An unreadable file, or one larger than
// Document::max_decoded_bytes (refused before it is read), fails `load`.
namespace Text_loader {
Document::make_result make(const Workspace::t& workspace, std::string_view path);
}

}  // namespace vey
