// Unicode case folding. The one place that talks to the Unicode library.
#pragma once

#include <string>
#include <string_view>

namespace vey::Unicode {

// `text` with every character replaced by its full default case folding
// ("ß" and "ẞ" become "ss", "K" (U+212A) "k", "ſ" "s", "Σ" and "ς" "σ"), the
// form under which texts that differ only in case compare equal. `text` must
// be well-formed UTF-8 (Utf8::is_valid) of less than 2 GiB; the result is
// well-formed UTF-8. Throws std::bad_alloc when memory runs out. Any thread.
std::string fold_case(std::string_view text);

}  // namespace vey::Unicode
