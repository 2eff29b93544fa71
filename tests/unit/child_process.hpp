// Running part of a test in a forked child: as another account, under other
// limits, without touching the test process itself.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vey::test {

// Runs `f` in a forked child and returns the text it answers; nullopt when
// `f` answers nullopt (what it needs is not available here), "child failed:
// …" when the child ends otherwise.
inline std::optional<std::string> in_child(const std::function<std::optional<std::string>()>& f) {
  constexpr int kUnavailable = 3;
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::optional<std::string> out = f();
    if (!out) ::_exit(kUnavailable);
    const bool written = ::write(fds[1], out->data(), out->size()) == static_cast<ssize_t>(out->size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "child failed: " + out;
  if (WEXITSTATUS(status) == kUnavailable) return std::nullopt;
  if (WEXITSTATUS(status) != 0) return "child failed: " + out;
  return out;
}

// Runs `f` in a forked child as the unprivileged account "nobody" (root's
// rights would hide what a file's mode forbids) and returns its text; runs
// it here when the process is unprivileged already.
inline std::string as_unprivileged(const std::function<std::string()>& f) {
  if (::geteuid() != 0) return f();
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return "no account nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  auto out = in_child([&]() -> std::optional<std::string> {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return std::nullopt;
    return f();
  });
  return out ? *out : "child failed: cannot become nobody";
}

// Fills the descriptor table of this process (a child's: see in_child) but
// for `left` free descriptors, its limit lowered to `limit` first so that it
// fills quickly; the descriptors taken, or nullopt where that fails.
inline std::optional<std::vector<int>> fill_descriptors(int left, rlim_t limit = 64) {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::nullopt;
  now.rlim_cur = std::min(now.rlim_cur, limit);
  if (::setrlimit(RLIMIT_NOFILE, &now) != 0) return std::nullopt;
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  if (errno != EMFILE || static_cast<int>(taken.size()) < left) return std::nullopt;
  for (int i = 0; i < left; ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
  return taken;
}

}  // namespace vey::test
