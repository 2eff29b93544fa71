// Checks and byte-bounded cuts of UTF-8 text. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vey::Utf8 {

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character (continuation bytes of the cut character are left
// out with it). Bytes that are not UTF-8 are counted as they are.
std::string_view prefix(std::string_view text, std::size_t max_bytes);

// Length of the sequence that byte `c` opens: 1 to 4, 0 for a byte that
// cannot open one (a continuation byte, 0xC0, 0xC1, 0xF5 and above).
std::size_t sequence_length(unsigned char c);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view text);

}  // namespace vey::Utf8
