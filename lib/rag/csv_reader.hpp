// The CSV reader of the loaders: "," separates fields; a field in double
// quotes may hold separators and line breaks, "" stands for one quote and "0
// for a NUL byte; blanks and tabs around a field are dropped (inside quotes
// they stay); ="x" reads as x; backslashes are ordinary. Records end at LF,
// CRLF or CR; blank lines are skipped; a leading UTF-8 byte-order mark is
// dropped. Records keep their own lengths.
//
// Pure functions, any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vey::Csv_reader {

using record = std::vector<std::string>;

// The reason a text is malformed: "line N: unterminated quoted field", "line
// N: unexpected character after quoted field".
using parse_error = std::string;

// The records of the text, or why it is malformed.
std::expected<std::vector<record>, parse_error> parse(std::string_view text);

// Receives each field in order, `ends_record` true for the last field of its
// record (every record has at least one). The view is valid during the call
// only. Answering false stops the reading there.
using field_sink = std::function<bool(std::string_view field, bool ends_record)>;

// Reads the text field by field, holding no more than the field at hand. A
// malformed text fails when the reading reaches the fault, after the sink
// has received the fields before it.
std::expected<void, parse_error> scan(std::string_view text, const field_sink& sink);

}  // namespace vey::Csv_reader
