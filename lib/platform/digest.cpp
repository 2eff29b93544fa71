/*
 * Computes digests and an HMAC with OpenSSL and writes the raw bytes as hexadecimal. The plain
 * digests share digest_hex, differing only in the algorithm passed; the HMAC makes its own call,
 * and both paths end in to_hex.
 */
#include "platform/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace vey::Digest {
namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: byte 0xA7 gives "a7", so the text is twice as long as the digest.
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n receives the digest's real length, 32 for SHA-256; the rest of the buffer stays unset and
  // must not be read.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) std::abort();
  return to_hex(out, n);
}

}  // namespace

std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }
std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

std::string sha512_hex(std::string_view data) { return digest_hex(EVP_sha512(), data); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  // An empty key still needs a non-null pointer.
  static const char kEmpty = 0;
  const void* key_ptr = key.empty() ? &kEmpty : key.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_ptr, key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
                &n) == nullptr)
    std::abort();
  return to_hex(out, n);
}

}  // namespace vey::Digest
