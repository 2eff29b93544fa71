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
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == own) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      struct stat st {};
      if (flags < 0 || (flags & FD_CLOEXEC) != 0 || ::fstat(fd, &st) != 0) continue;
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
  if (!before) return;
  const snapshot now = inheritable();
  if (!now) return;
  for (const identity& d : *now) {
    if (std::binary_search(before->begin(), before->end(), d)) continue;
    const int flags = ::fcntl(d.fd, F_GETFD);
    if (flags >= 0) ::fcntl(d.fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::uint64_t Shared_watch::enter() {
  std::unique_lock l(m_);
  bool waited = false;
  while (true) {
    if (phase_ == phase::Open) {
      ++inside_;
      if (waited && pending_ > 0) --pending_;
      return opened_;
    }
    if (phase_ == phase::Closed) {
      phase_ = phase::Opening;
      l.unlock();
      snapshot before = inheritable();
      l.lock();
      before_ = std::move(before);
      ++opened_;
      pending_ = waiting_;
      phase_ = phase::Open;
      ++inside_;
      changed_.notify_all();
      return opened_;
    }
    ++waiting_;
    waited = true;
    changed_.wait(l);
    --waiting_;
  }
}

void Shared_watch::leave(std::uint64_t watch) {
  std::unique_lock l(m_);
  --inside_;
  if (phase_ == phase::Open && pending_ == 0) phase_ = phase::Draining;
  if (phase_ == phase::Draining && inside_ == 0) {
    phase_ = phase::Marking;
    const snapshot before = std::move(before_);
    before_.reset();
    l.unlock();
    mark_new(before);
    l.lock();
    marked_ = watch;
    phase_ = phase::Closed;
    changed_.notify_all();
    return;
  }
  changed_.wait(l, [&] { return marked_ >= watch; });
}

}  // namespace vey::Descriptors
