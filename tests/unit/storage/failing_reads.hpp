// SQLite's own unix file system with its pread64 replaced, so that a test can
// make reads of chosen pages of one file fail with an errno as a failing disk
// would: what reaches the caller is what SQLite makes of that errno (EIO
// becomes SQLITE_CORRUPT, ESTALE SQLITE_IOERR), or that answer no bytes, as
// a disk may cut a read short. Made before the connections it is to reach are
// opened; one at a time in a process.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace vey::testing {

class Failing_reads {
 public:
  Failing_reads() : unix_(sqlite3_vfs_find("unix")) {
    real_ = unix_->xGetSystemCall(unix_, "pread64");
    self() = this;
    unix_->xSetSystemCall(unix_, "pread64", reinterpret_cast<sqlite3_syscall_ptr>(&pread));
  }
  ~Failing_reads() {
    unix_->xSetSystemCall(unix_, "pread64", nullptr);  // the default again
    self() = nullptr;
  }
  Failing_reads(const Failing_reads&) = delete;
  Failing_reads& operator=(const Failing_reads&) = delete;

  // `error` for a read that answers no bytes (as at the end of the file).
  static constexpr int kNoBytes = -1;

  // From now on a read of the file at `path` that touches one of `pages`
  // (numbered from 1, of `page_size` bytes) fails with `error`; no pages:
  // every read goes through.
  void fail(const std::string& path, std::set<std::int64_t> pages, int page_size, int error) {
    std::lock_guard l(m_);
    path_ = std::filesystem::weakly_canonical(path).string();
    pages_ = std::move(pages);
    page_size_ = page_size;
    error_ = error;
    lifted_ = false;
  }
  void stop() { fail("", {}, 1, 0); }
  // Reads of the pages go through from now on, counted.
  void lift() {
    std::lock_guard l(m_);
    lifted_ = true;
    passed_ = 0;
  }
  // How many reads have failed so far.
  int failed() const {
    std::lock_guard l(m_);
    return failed_;
  }
  // How many reads of the pages have gone through since lift().
  int passed() const {
    std::lock_guard l(m_);
    return passed_;
  }

 private:
  static Failing_reads*& self() {
    static Failing_reads* current = nullptr;
    return current;
  }

  // The errno a read fails with, kNoBytes, or 0.
  int failing(int fd, off_t at, size_t count) {
    std::lock_guard l(m_);
    if (pages_.empty()) return 0;
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0 || std::string(target, static_cast<std::size_t>(n)) != path_) return 0;
    const std::int64_t first = at / page_size_ + 1;
    const std::int64_t last = (at + static_cast<off_t>(count) - 1) / page_size_ + 1;
    auto hit = pages_.lower_bound(first);
    if (hit == pages_.end() || *hit > last) return 0;
    if (lifted_) {
      ++passed_;
      return 0;
    }
    ++failed_;
    return error_;
  }

  static ssize_t pread(int fd, void* buffer, size_t count, off_t at) {
    auto* reads = self();
    if (const int error = reads ? reads->failing(fd, at, count) : 0) {
      if (error == kNoBytes) return 0;
      errno = error;
      return -1;
    }
    if (!reads) return ::pread64(fd, buffer, count, at);
    using real_pread = ssize_t (*)(int, void*, size_t, off_t);
    return reinterpret_cast<real_pread>(reads->real_)(fd, buffer, count, at);
  }

  sqlite3_vfs* unix_;
  sqlite3_syscall_ptr real_ = nullptr;
  mutable std::mutex m_;
  std::string path_;             // guarded by m_
  std::set<std::int64_t> pages_;  // guarded by m_
  int page_size_ = 1;            // guarded by m_
  int error_ = 0;                // guarded by m_
  int failed_ = 0;               // guarded by m_
  int passed_ = 0;               // guarded by m_
  bool lifted_ = false;          // guarded by m_
};

}  // namespace vey::testing
