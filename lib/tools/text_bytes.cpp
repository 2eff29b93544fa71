/*
 * Prepares raw bytes for text output, by encoding them as padded base64 or by cutting UTF-8 text
 * to a byte limit without splitting a character.
 */
#include "tools/text_bytes.hpp"

#include "platform/utf8.hpp"

namespace vey::Builtin_tools::Text_bytes {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over their
  // neighbours in the group.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==", "Ma"
  // becomes "TWE=".
  if (rest > 0) {
    const unsigned v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0u);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  // Step back over continuation bytes to the lead byte; drop that sequence
  // when it does not fit whole.
  std::size_t lead = end;
  while (lead > 0 && end - lead < 3 && is_continuation(static_cast<unsigned char>(s[lead]))) --lead;
  const std::size_t len = Utf8::sequence_length(static_cast<unsigned char>(s[lead]));
  // The byte after the cut must be a continuation byte, else the cut already lies between
  // characters. For bytes 61 C3 A9 and limit 2, lead is 1 and 1 + 2 > 2, so just 61 is kept.
  if (len > 1 && lead + len > end && is_continuation(static_cast<unsigned char>(s[end]))) end = lead;
  return s.substr(0, end);
}


}  // namespace vey::Builtin_tools::Text_bytes
