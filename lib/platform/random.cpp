#include "platform/random.hpp"

#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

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

void fill_from_kernel(unsigned char* p, std::size_t n) {
  std::size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::getrandom(p + filled, n - filled, 0);
    if (got >= 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      fill_from_openssl(p + filled, n - filled);
      return;
    }
  }
}

// Kernel bytes fetched ahead, one reserve per thread, so that small requests
// (an identifier per event) cost no system call each. The reserve lives in a
// page of its own that a fork hands to the child zeroed (MADV_WIPEONFORK): the
// child finds it empty and fetches bytes of its own, so parent and child never
// share a byte. The page is left out of core dumps (MADV_DONTDUMP), since it
// holds the bytes of the next identifiers and passwords. Bytes handed out are
// wiped from the reserve. Where the page or either advice is refused, every
// request goes to the kernel.
class Reserve {
 public:
  static constexpr std::size_t kFetch = 512;

  Reserve() {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page < static_cast<long>(sizeof(Page))) return;
    page_size_ = static_cast<std::size_t>(page);
    void* p = ::mmap(nullptr, page_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    if (::madvise(p, page_size_, MADV_WIPEONFORK) != 0 || ::madvise(p, page_size_, MADV_DONTDUMP) != 0) {
      ::munmap(p, page_size_);
      return;
    }
    page_ = static_cast<Page*>(p);
  }
  // A later request on this thread (from another thread-exit hook) goes to
  // the kernel.
  ~Reserve() {
    if (page_) ::munmap(std::exchange(page_, nullptr), page_size_);
  }
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;

  // Fills `out` with `n` bytes; false when this reserve cannot serve them.
  bool take(unsigned char* out, std::size_t n) {
    if (!page_ || n > kFetch) return false;
    if (page_->left < n) {
      fill_from_kernel(page_->bytes, kFetch);
      page_->left = kFetch;
    }
    unsigned char* from = page_->bytes + (kFetch - page_->left);
    std::memcpy(out, from, n);
    ::explicit_bzero(from, n);
    page_->left -= n;
    return true;
  }

 private:
  struct Page {
    std::size_t left;  // unused bytes at the end of `bytes`; zero after a fork
    unsigned char bytes[kFetch];
  };
  Page* page_ = nullptr;
  std::size_t page_size_ = 0;
};

}  // namespace

void fill(unsigned char* out, std::size_t n) {
  thread_local Reserve reserve;
  if (!reserve.take(out, n)) fill_from_kernel(out, n);
}

std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  fill(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

}  // namespace vey::Random
