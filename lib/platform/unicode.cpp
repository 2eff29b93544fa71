/*
 * Folds UTF-8 text for caseless comparison by running ICU's full default case folding over its
 * bytes and collecting the output in a string.
 */
#include "platform/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <cassert>
#include <climits>
#include <new>

namespace vey::Unicode {

std::string fold_case(std::string_view text) {
  // ICU takes the length as an int32_t; a longer text would be narrowed by the cast below.
  assert(text.size() <= static_cast<std::size_t>(INT32_MAX));
  std::string folded;
  folded.reserve(text.size());
  icu::StringByteSink<std::string> sink(&folded);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                         nullptr, status);
  // Well-formed text of that length leaves only a failed allocation.
  if (U_FAILURE(status)) throw std::bad_alloc();
  return folded;
}

}  // namespace vey::Unicode
