#include "platform/random.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vey::Random {
namespace {

// For kernels or sandboxes that refuse getrandom: OpenSSL seeds itself from
// /dev/urandom and other sources.
void fill_from_openssl(unsigned char* out, std::size_t n) {
  while (n > 0) {
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) std::abort();
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

}  // namespace

std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::getrandom(p + filled, n - filled, 0);
    if (got >= 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      fill_from_openssl(p + filled, n - filled);
      break;
    }
  }
  return out;
}

}  // namespace vey::Random
