/*
 * Draws 16 random bytes, overwrites their version and variant bits, and writes them as hex digits
 * between dashes already in place.
 */
#include "platform/uuid.hpp"

#include "platform/random.hpp"

namespace vey::Uuid {

std::string v4() {
  unsigned char raw[16];
  Random::fill(raw, sizeof raw);
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // Steps over a dash: before byte 4, at goes from 8 to 9.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[raw[i] >> 4];
    out[at++] = kHex[raw[i] & 0x0F];
  }
  return out;
}

}  // namespace vey::Uuid
