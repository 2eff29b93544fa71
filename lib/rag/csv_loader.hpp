#pragma once

#include <string_view>

#include "rag/document.hpp"

namespace vey {

// One document per data row (the first record is the header): the lines
// "<column>: <value>\n" and the keys "csv_<column>" and "row_index" (from 1).
// A row longer than the header names its extra fields "col_<position>". A
// file that does not read (see Csv_reader), or whose documents would pass
// Document::max_decoded_bytes in all (content, source, metadata keys and
// values, counted before any is built), logs "Csv_loader: parse failed for
// <path>: <why>" and gives no documents; a failed size query fails `load`.
// "text/csv".
namespace Csv_loader {
Document::make_result make(const Workspace::t& workspace, std::string_view path);
}

}  // namespace vey
