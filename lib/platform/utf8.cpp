#include "platform/utf8.hpp"

namespace vey::Utf8 {

std::string_view prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back up over the continuation bytes (10xxxxxx) that follow the cut, so the
  // character they belong to goes whole.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace vey::Utf8
