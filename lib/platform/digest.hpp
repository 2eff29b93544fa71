// Message digests and HMAC as lower-case hexadecimal text.
//
// Inputs are arbitrary bytes. All functions are thread-safe. The underlying
// library fails only when out of memory or misconfigured (no default
// provider); that is treated as a broken environment and aborts.
#pragma once

#include <string>
#include <string_view>

namespace vey::Digest {

std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string sha512_hex(std::string_view data);
// HMAC-SHA256 of `data` under `key` (any length, including empty).
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

}  // namespace vey::Digest
