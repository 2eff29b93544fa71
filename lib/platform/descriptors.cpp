#include "platform/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace vey::Descriptors {
namespace {

// The descriptor's flags, or -1 when it is not open.
int flags_of(int fd) { return ::fcntl(fd, F_GETFD); }

bool mark(int fd) {
  const int flags = flags_of(fd);
  if (flags < 0 || (flags & FD_CLOEXEC) != 0) return false;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace

Watch::Watch(scope what, std::size_t slots) : scope_(what) {
  if (scope_ == scope::Whole_table) {
    before_ = inheritable();
    return;
  }
  // Each probe takes the lowest free number; held until all are taken, so
  // that each finds the next one.
  for (std::size_t i = 0; i < slots; ++i) {
    const int probe = free_.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : ::fcntl(free_[0], F_DUPFD_CLOEXEC, 0);
    if (probe < 0) break;
    free_.push_back(probe);
  }
  for (int probe : free_) ::close(probe);
}

std::size_t Watch::mark_opened() {
  std::size_t marked = 0;
  if (scope_ == scope::Lowest_free) {
    for (int fd : free_) marked += mark(fd) ? 1 : 0;
    return marked;
  }
  for (const identity& now : inheritable())
    if (!std::binary_search(before_.begin(), before_.end(), now)) marked += mark(now.fd) ? 1 : 0;
  return marked;
}

std::vector<Watch::identity> Watch::inheritable() {
  std::vector<identity> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) dir = ::opendir("/dev/fd");
  if (dir == nullptr) return found;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == own) continue;
    const int flags = flags_of(fd);
    struct stat st {};
    if (flags < 0 || (flags & FD_CLOEXEC) != 0 || ::fstat(fd, &st) != 0) continue;
    found.push_back({fd, st.st_dev, st.st_ino});
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace vey::Descriptors
