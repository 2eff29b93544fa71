// Byte-level text helpers of the built-in tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vey::Builtin_tools::Text_bytes {

// The standard base64 alphabet with "=" padding, no line breaks.
std::string base64(std::string_view bytes);
// The longest prefix of `s` of at most `limit` bytes that does not end inside
// a multi-byte UTF-8 sequence (bytes that are not UTF-8 are cut like single
// bytes).
std::string_view cut_at_char_boundary(std::string_view s, std::size_t limit);

}  // namespace vey::Builtin_tools::Text_bytes
