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

namespace vey::Pdf_content {

// The character classes of PDF syntax (content streams and CMaps alike).
inline bool is_white(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
inline bool is_delimiter(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%':
      return true;
    default:
      return false;
  }
}
// The value of a hex digit; -1 for any other character.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Texts packed one after the other in one string, each as its length (7
// bits a byte, the last byte below 128) and its bytes: a list of short texts
// that costs their bytes and one or two more each.
void append_packed(std::string& packed, std::string_view text);
// Takes the first text off `packed` into `text`; false when none is left.
bool take_packed(std::string_view& packed, std::string_view& text);

// An operand as text extraction sees it.
struct operand {
  enum class kind { Other, Number, Name, String, Array };
  kind type = kind::Other;
  double number = 0;    // Number
  std::string text;     // Name (with its "/"), String: bytes, escapes decoded
  std::string strings;  // Array: its string elements that are not empty, packed, in order (not those of
                        // nested arrays)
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

// Reads a content handed over in pieces (the decoded data of its streams,
// in order) and calls `on_operation` for each operator as soon as it and its
// operands are complete, until the callback answers false. Reads leniently:
// a token that is not valid (an unbalanced ")" or ">", a bad hex digit, a
// string cut by the end) counts as one operand of the Other kind, as do
// booleans, null, dictionaries and inline images; an array or dictionary
// cut by the end is dropped. An integer outside 64 bits fails the content;
// the operators before it have been handed over.
//
// Time linear in the content; memory: the operands of one operator (an
// array's strings take no more than they do in the content) and the bytes of
// one token (an inline image's data are kept until its end is known). Not
// shared between threads.
class reader {
 public:
  using callback = std::function<bool(const operation&)>;
  explicit reader(callback on_operation);

  // Reads on into `piece`. False once reading has ended (the callback said
  // so, or the content failed): later pieces are ignored.
  bool feed(std::string_view piece);
  // Reads what remains at the end of the content; the failure, if any.
  std::expected<void, std::string> finish();
  // Whether the reader stands between two operators: reading goes on, what
  // was fed has been read (a token that the next byte could still lengthen
  // aside, which the caller ends with white space first), and no operand,
  // array, dictionary or inline image is open. What follows is then read
  // the same whatever came before. Costs at most a short token's bytes.
  bool settled();

 private:
  void run(bool at_end);
  void push_other();

  callback on_operation_;
  std::string buffer_;        // what is not read yet
  std::size_t wait_for_ = 0;  // read again once buffer_ holds this many bytes
  bool reading_ = true;
  std::string failure_;
  bool in_image_ = false;  // buffer_ starts with inline image data
  // The first, second and last operands of the operator being read, each
  // built in its place: an operand goes to the first free slot, or over the
  // last one.
  operand slots_[3];
  std::size_t count_ = 0;
  std::string open_;        // arrays and dictionaries being read: '[' or '<', innermost last
  int bad_ = 0, good_ = 0;  // invalid tokens met inside them close together; valid ones since the last
  std::string text_;
};

// The whole content handed over at once.
std::expected<void, std::string> read(std::string_view content, const reader::callback& on_operation);

}  // namespace vey::Pdf_content
