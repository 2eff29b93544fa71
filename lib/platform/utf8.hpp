// Byte-bounded cuts of UTF-8 text. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vey::Utf8 {

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character (continuation bytes of the cut character are left
// out with it). Bytes that are not UTF-8 are counted as they are.
std::string_view prefix(std::string_view text, std::size_t max_bytes);

}  // namespace vey::Utf8
