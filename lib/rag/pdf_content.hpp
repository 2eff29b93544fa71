// The operators of a PDF page's content, read from its decoded bytes one at
// a time: each is handed over with what text extraction needs of its
// operands, and only the operands of the operator being read are kept.
// Knows nothing of the PDF reader; reads bytes as the PDF syntax of content
// streams has them (strings with their escapes, names with # escapes,
// numbers, arrays, dictionaries, inline images).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vey::Pdf_content {

// The character classes of PDF syntax (content streams and CMaps alike).
bool is_white(char c);
bool is_delimiter(char c);
// The value of a hex digit; -1 for any other character.
int hex_value(char c);

// An operand as text extraction sees it.
struct operand {
  enum class kind { Other, Number, Name, String, Array };
  kind type = kind::Other;
  double number = 0;                 // Number
  std::string text;                  // Name (with its "/"), String: bytes, escapes decoded
  std::vector<std::string> strings;  // Array: its string elements in order (not those of nested arrays)
};

// An operator with its number of operands and the first, second and last of
// them (null when there are fewer).
struct operation {
  std::string_view name;
  std::size_t operand_count = 0;
  const operand* first = nullptr;
  const operand* second = nullptr;
  const operand* last = nullptr;
};

// Calls `on_operation` for each operator of `content` in order, until it
// answers false. Reads leniently: a token that is not valid (an unbalanced
// ")" or ">", a bad hex digit, a string cut by the end) counts as one operand
// of the Other kind, as do booleans, null, dictionaries and inline images; an
// array or dictionary cut by the end is dropped. Fails, with why, on an
// integer outside 64 bits; the operators before it have been handed over.
// Time linear in the content; memory: the operands of one operator.
std::expected<void, std::string> read(std::string_view content,
                                      const std::function<bool(const operation&)>& on_operation);

}  // namespace vey::Pdf_content
