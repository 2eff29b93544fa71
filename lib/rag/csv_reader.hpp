// The CSV reader of the loaders: "," separates fields; a field in double
// quotes may hold separators and line breaks, "" stands for one quote and "0
// for a NUL byte; blanks and tabs around a field are dropped (inside quotes
// they stay); ="x" reads as x; backslashes are ordinary. Records end at LF,
// CRLF or CR; blank lines are skipped; a leading UTF-8 byte-order mark is
// dropped. Records keep their own lengths.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vey::Csv_reader {

using record = std::vector<std::string>;

// The records of the text, or the reason it is malformed ("line N:
// unterminated quoted field", "line N: unexpected character after quoted
// field").
std::expected<std::vector<record>, std::string> parse(std::string_view text);

}  // namespace vey::Csv_reader
