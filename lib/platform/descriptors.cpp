/*
 * Closes owned descriptors, and sets close-on-exec on those that appeared without it during a
 * watch. A watch compares two passes over the descriptor table: enter takes the first or joins an
 * open watch, and the last call to leave a closed one takes the second. Counts and flags change
 * under m_, but both passes run without it, so other calls can proceed.
 */
#include "platform/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <string_view>

namespace vey::Descriptors {

void owned::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Shared_watch::snapshot Shared_watch::inheritable() noexcept {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) dir = ::opendir("/dev/fd");
  if (dir == nullptr) return std::nullopt;
  snapshot found;
  try {
    found.emplace();
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      int fd = -1;
      // Skips "." and "..", which are no numbers, and the descriptor of this very listing.
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == own) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      struct stat st {};
      if (flags < 0 || (flags & FD_CLOEXEC) != 0 || ::fstat(fd, &st) != 0) continue;
      // With device and inode, a number closed and reused for another file counts as new.
      found->push_back({fd, st.st_dev, st.st_ino});
    }
    std::sort(found->begin(), found->end());
  } catch (const std::bad_alloc&) {
    found.reset();
  }
  ::closedir(dir);
  return found;
}

void Shared_watch::mark_new(const snapshot& before) noexcept {
  // Without a first pass every descriptor would look new, so none is marked.
  if (!before) return;
  const snapshot now = inheritable();
  if (!now) return;
  for (const identity& d : *now) {
    if (std::binary_search(before->begin(), before->end(), d)) continue;
    const int flags = ::fcntl(d.fd, F_GETFD);
    if (flags >= 0) ::fcntl(d.fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::shared_ptr<Shared_watch::Watch> Shared_watch::enter() {
  std::unique_lock l(m_);
  bool waited = false;
  while (true) {
    if (open_ && !open_->closed) {
      ++open_->inside;
      if (waited && open_->pending > 0) --open_->pending;
      return open_;
    }
    if (!opening_) {
      // Allocated before opening_ is set: a throw here leaves nobody waiting for a watch that
      // never opens.
      auto watch = std::make_shared<Watch>();
      opening_ = true;
      l.unlock();
      watch->before = inheritable();
      l.lock();
      opening_ = false;
      watch->inside = 1;
      // With two calls waiting, pending is 2, and the watch stays open until both have joined,
      // even if its opener leaves first.
      watch->pending = waiting_;
      open_ = watch;
      opened_.notify_all();
      return watch;
    }
    ++waiting_;
    waited = true;
    opened_.wait(l);
    --waiting_;
  }
}

// A watch closed while an older one still marks is safe: each marks only
// what is new against its own first pass, and what one marks early the
// other finds marked.
void Shared_watch::leave(Watch& watch) {
  std::unique_lock l(m_);
  --watch.inside;
  if (!watch.closed && watch.pending == 0) {
    watch.closed = true;
    if (open_.get() == &watch) open_.reset();
  }
  if (!watch.closed || watch.inside > 0) return;
  const snapshot before = std::move(watch.before);
  watch.before.reset();
  l.unlock();
  mark_new(before);
}

}  // namespace vey::Descriptors
