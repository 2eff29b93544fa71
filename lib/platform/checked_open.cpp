#include "platform/checked_open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vey::Checked_open {

namespace {

std::atomic<bool> forced_walk{false};
// Set once openat2 has answered ENOSYS: later opens walk at once.
std::atomic<bool> no_openat2{false};
// Components looked up by the opens, for tests.
std::atomic<std::size_t> components_looked_up{0};

void count_components(std::size_t n) { components_looked_up.fetch_add(n, std::memory_order_relaxed); }

int retry_eintr(auto call) {
  int r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

bool is_dot_component(std::string_view c) { return c == "." || c == ".."; }

// Absolute, and no component "." or "..".
bool is_canonical_form(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (is_dot_component(path.substr(i, j - i))) return false;
    i = j + 1;
  }
  return true;
}

// -1 with errno, or the descriptor; ENOSYS/EPERM tell the caller to walk.
int open_with_openat2(const std::string& path, int flags, mode_t mode) {
  count_components(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (int attempt = 0;; ++attempt) {
    int fd = retry_eintr([&] { return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)); });
    // EAGAIN: a rename raced the lookup; the kernel asks for another try.
    if (fd < 0 && errno == EAGAIN && attempt < 8) continue;
    return fd;
  }
}

// Component by component from "/", each step refusing a link.
int open_by_walk(std::string_view path, int flags, mode_t mode) {
  int dir = retry_eintr([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (dir < 0) return -1;
  std::size_t i = 1;
  for (;;) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = path.find('/', i);
    bool last = j == std::string_view::npos;
    // A trailing "/" leaves the last component followed by nothing.
    if (!last && path.find_first_not_of('/', j) == std::string_view::npos) last = true;
    std::string component(path.substr(i, (last ? path.find('/', i) : j) - i));
    count_components(1);
    if (component.empty()) {  // the path was "/" (or ended in separators)
      if (!(flags & O_PATH)) {
        int fd = retry_eintr([&] { return ::openat(dir, ".", flags, mode); });
        int saved = errno;
        ::close(dir);
        errno = saved;
        return fd;
      }
      return dir;
    }
    if (last) {
      int fd = retry_eintr([&] { return ::openat(dir, component.c_str(), flags, mode); });
      int saved = errno;
      ::close(dir);
      errno = saved;
      return fd;
    }
    // O_PATH with O_NOFOLLOW would open a link itself: check what it is.
    int next = retry_eintr([&] { return ::openat(dir, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
    int saved = errno;
    ::close(dir);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    struct stat st {};
    if (::fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
      saved = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      ::close(next);
      errno = saved;
      return -1;
    }
    dir = next;
    i = j + 1;
  }
}

// O_NOFOLLOW lets a link in the last component through two opens: O_PATH
// opens the link itself, and O_DIRECTORY fails with ENOTDIR before the link
// is refused. Both met a link: ELOOP. `is_link` tells whether the last
// component is one (asked only after such an answer).
std::expected<int, int> refusing_last_link(int fd, int error, int flags, auto is_link) {
  if (fd >= 0) {
    struct stat st {};
    if (!(flags & O_PATH) || ::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return fd;
    ::close(fd);
    return std::unexpected(ELOOP);
  }
  if (error == ENOTDIR && (flags & O_DIRECTORY) && is_link()) return std::unexpected(ELOOP);
  return std::unexpected(error);
}

int open_checked(const std::string& path, int flags, mode_t mode) {
  if (!forced_walk.load(std::memory_order_relaxed) && !no_openat2.load(std::memory_order_relaxed)) {
    int fd = open_with_openat2(path, flags, mode);
    if (fd >= 0) return fd;
    if (errno != ENOSYS && errno != EPERM) return -1;
    // EPERM may be the file's own answer (O_NOATIME on another's file, say):
    // the walk then gets the same answer, and later opens still try openat2.
    if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_by_walk(path, flags, mode);
}

}  // namespace

std::expected<int, int> open(std::string_view path, int flags, mode_t mode) {
  if (!is_canonical_form(path)) return std::unexpected(EINVAL);
  // openat2 refuses what the system cannot name; the walk, which could, too.
  if (path.size() >= PATH_MAX) return std::unexpected(ENAMETOOLONG);
  flags |= O_CLOEXEC | O_NOFOLLOW;
  std::string text(path);
  int fd = open_checked(text, flags, mode);
  return refusing_last_link(fd, errno, flags, [&] {
    int last = open_checked(text, O_PATH | O_CLOEXEC | O_NOFOLLOW, 0);
    struct stat st {};
    bool link = last >= 0 && ::fstat(last, &st) == 0 && S_ISLNK(st.st_mode);
    if (last >= 0) ::close(last);
    return link;
  });
}

std::expected<int, int> open_in(int dir_fd, std::string_view name, int flags, mode_t mode) {
  if (name.empty() || name.find('/') != std::string_view::npos || is_dot_component(name))
    return std::unexpected(EINVAL);
  flags |= O_CLOEXEC | O_NOFOLLOW;
  count_components(1);
  std::string text(name);
  int fd = retry_eintr([&] { return ::openat(dir_fd, text.c_str(), flags, mode); });
  return refusing_last_link(fd, errno, flags, [&] {
    struct stat st {};
    return ::fstatat(dir_fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  });
}

namespace {

// Whether following the symbolic links of `path` fails for their number: a
// loop, or a chain longer than the system follows.
bool links_loop(std::string_view path) {
  const std::string text(path);
  const int fd = retry_eintr([&] { return ::open(text.c_str(), O_PATH | O_CLOEXEC); });
  if (fd < 0) return errno == ELOOP;
  ::close(fd);
  return false;
}

}  // namespace

std::string error_text(std::string_view path, int error, std::string_view opened) {
  std::string text(path);
  if (error == ELOOP) {
    return text + (links_loop(opened.empty() ? path : opened)
                       ? ": a symbolic link stands in it (its links loop, or nest too deep to follow)"
                       : ": a symbolic link stands in it (it changed since it was checked)");
  }
  char buffer[256];
  return text + ": " + ::strerror_r(error, buffer, sizeof buffer);
}

void force_walk_for_tests(bool on) { forced_walk.store(on, std::memory_order_relaxed); }

std::size_t components_for_tests() { return components_looked_up.load(std::memory_order_relaxed); }

}  // namespace vey::Checked_open
