#include "platform/process/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>

namespace vey::Process {

namespace {

std::string os_text(int code) {
  char buf[256];
  // GNU strerror_r: the text may or may not be written into buf.
  return std::string(strerror_r(code, buf, sizeof buf));
}

error os_error(std::string_view what, int code) { return error{std::string(what) + ": " + os_text(code), code}; }

// Milliseconds to wait in poll() before `until` (-1: none), at most `cap`
// when cap >= 0.
int poll_timeout(const deadline& until, int cap) {
  if (!until) return cap;
  auto left = *until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  ms = std::min<long long>(ms, INT_MAX);
  return cap >= 0 ? std::min<int>(static_cast<int>(ms), cap) : static_cast<int>(ms);
}

bool passed(const deadline& until) { return until && std::chrono::steady_clock::now() >= *until; }

// An eventfd that becomes readable when the token asks to stop; none when
// the token can never stop.
class Stop_wake {
 public:
  explicit Stop_wake(std::stop_token stop) : stop_(std::move(stop)) {
    if (!stop_.stop_possible()) return;
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) cb_.emplace(stop_, Notify{fd_});
  }
  ~Stop_wake() {
    cb_.reset();  // waits for a running callback before the fd goes
    if (fd_ >= 0) ::close(fd_);
  }
  Stop_wake(const Stop_wake&) = delete;
  Stop_wake& operator=(const Stop_wake&) = delete;

  bool stopped() const { return stop_.stop_requested(); }
  bool stoppable() const { return stop_.stop_possible(); }
  // -1 when there is no fd: the caller then polls in short slices.
  int fd() const { return fd_; }

 private:
  struct Notify {
    int fd;
    void operator()() const noexcept {
      std::uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
    }
  };
  std::stop_token stop_;
  int fd_ = -1;
  std::optional<std::stop_callback<Notify>> cb_;
};

// Polls `fds` (plus the wake fd) until one is ready, the deadline passes or
// the token stops. `slice_ms` >= 0 caps one poll (for waits that must look
// again at something poll cannot see).
enum class poll_end { Ready, Deadline, Stopped, Slice };
std::expected<poll_end, error> poll_once(std::vector<pollfd>& fds, const deadline& until, Stop_wake& wake,
                                         int slice_ms) {
  if (wake.stopped()) return poll_end::Stopped;
  if (passed(until)) return poll_end::Deadline;
  const bool has_wake = wake.fd() >= 0;
  // Without a wake fd a stoppable token is looked at every 50 ms.
  int cap = slice_ms;
  if (!has_wake && wake.stoppable() && cap < 0) cap = 50;
  if (has_wake) fds.push_back(pollfd{wake.fd(), POLLIN, 0});
  int r = ::poll(fds.data(), fds.size(), poll_timeout(until, cap));
  int saved = errno;
  if (has_wake) fds.pop_back();
  if (r < 0) {
    if (saved == EINTR) return poll_end::Slice;
    return std::unexpected(os_error("poll", saved));
  }
  if (wake.stopped()) return poll_end::Stopped;
  for (const auto& p : fds)
    if (p.revents) return poll_end::Ready;
  if (passed(until)) return poll_end::Deadline;
  return poll_end::Slice;
}

wait_end to_wait_end(poll_end e) { return e == poll_end::Stopped ? wait_end::Stopped : wait_end::Deadline; }

// Moves fd to 3 or above (keeping close-on-exec), so that the child's
// dup2 onto 0..2 always makes a new descriptor.
bool lift(int& fd) {
  if (fd > 2) return true;
  int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (n < 0) return false;
  ::close(fd);
  fd = n;
  return true;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return lift(r) && lift(w);
  }
  int take_r() { return std::exchange(r, -1); }
  int take_w() { return std::exchange(w, -1); }
};

// Owns the posix_spawn attribute and action objects.
struct Spawn_setup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  Spawn_setup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~Spawn_setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

exit_status status_of(int st) {
  if (WIFEXITED(st)) return {exit_status::kind::Exited, WEXITSTATUS(st)};
  if (WIFSIGNALED(st)) return {exit_status::kind::Signaled, WTERMSIG(st)};
  return {exit_status::kind::Lost, 0};
}

}  // namespace

deadline deadline_after(double seconds) {
  using namespace std::chrono;
  // About a century; beyond it (and for infinity) the deadline saturates.
  constexpr double cap = 100.0 * 365 * 24 * 3600;
  double s = std::isnan(seconds) || seconds < 0 ? 0.0 : std::min(seconds, cap);
  return steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(s));
}

// ---------------------------------------------------------------------------
// Spawn

std::expected<Child, error> Child::spawn(const spawn_options& options) {
  if (options.argv.empty()) return std::unexpected(error{"cannot start: empty argv", EINVAL});
  const std::string& program = options.argv.front();

  Pipe in, out, err;
  if ((options.stdin_mode == input::Pipe && !in.open()) || !out.open() ||
      (options.stderr_mode == error_output::Pipe && !err.open()))
    return std::unexpected(os_error("cannot make a pipe", errno));

  Spawn_setup s;
  int rc = 0;
  auto check = [&](int r) {
    if (rc == 0 && r != 0) rc = r;
  };
  // Own process group; SIGPIPE at its default action; nothing blocked.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  check(posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  check(posix_spawnattr_setpgroup(&s.attr, 0));
  check(posix_spawnattr_setsigdefault(&s.attr, &defaults));
  check(posix_spawnattr_setsigmask(&s.attr, &empty));

  // File actions run in the order added: the directory is entered before
  // the standard streams are replaced (its descriptor may be one of 0..2)
  // and before descriptors 3 and up are closed.
  if (options.cwd_fd >= 0) check(posix_spawn_file_actions_addfchdir_np(&s.actions, options.cwd_fd));
  if (options.stdin_mode == input::Pipe)
    check(posix_spawn_file_actions_adddup2(&s.actions, in.r, 0));
  else
    check(posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
  check(posix_spawn_file_actions_adddup2(&s.actions, out.w, 1));
  if (options.stderr_mode == error_output::Pipe) check(posix_spawn_file_actions_adddup2(&s.actions, err.w, 2));
  check(posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));
  if (options.cwd && options.cwd_fd < 0)
    check(posix_spawn_file_actions_addchdir_np(&s.actions, options.cwd->c_str()));
  if (rc != 0) return std::unexpected(os_error("cannot prepare to start " + program, rc));

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  env_text.reserve(options.env.size());
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) {
    std::string what = "cannot start " + program;
    if (options.cwd && (rc == ENOENT || rc == ENOTDIR || rc == EACCES) && ::access(options.cwd->c_str(), X_OK) != 0)
      what += " in " + *options.cwd;
    return std::unexpected(os_error(what, rc));
  }

  Child c;
  c.pid_ = pid;
  c.in_ = in.take_w();
  c.out_ = out.take_r();
  c.err_ = err.take_r();
  for (int fd : {c.in_, c.out_, c.err_})
    if (fd >= 0) set_nonblocking(fd);
  return c;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      reap_m_(std::move(other.reap_m_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    reap_m_ = std::move(other.reap_m_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !status_) {
    kill_group();
    // A child that does not die even so is left behind rather than waited
    // for without end.
    if (wait_exited(deadline_after(release_wait), {}) == wait_end::Done) reap();
  }
  pid_ = -1;
}

void Child::close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// ---------------------------------------------------------------------------
// Input

namespace {

// Blocks SIGPIPE on the calling thread for the life of the guard; a SIGPIPE
// raised meanwhile by a write to a closed pipe is consumed before the mask
// is restored, so the host never sees it.
class Sigpipe_guard {
 public:
  Sigpipe_guard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~Sigpipe_guard() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

std::expected<write_result, error> Child::write_input(std::string_view data, deadline until, std::stop_token stop) {
  if (in_ < 0) return std::unexpected(error{"write to child input: no input pipe", EBADF});
  Sigpipe_guard guard;
  Stop_wake wake(std::move(stop));
  write_result res;
  while (res.written < data.size()) {
    ssize_t n = ::write(in_, data.data() + res.written, data.size() - res.written);
    if (n > 0) {
      res.written += static_cast<std::size_t>(n);
      continue;
    }
    int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && e == EPIPE) {
      guard.raised();
      return std::unexpected(os_error("write to child input", EPIPE));
    }
    if (n < 0 && e != EAGAIN && e != EWOULDBLOCK) return std::unexpected(os_error("write to child input", e));
    std::vector<pollfd> fds{{in_, POLLOUT, 0}};
    auto r = poll_once(fds, until, wake, -1);
    if (!r) return std::unexpected(r.error());
    if (*r == poll_end::Deadline || *r == poll_end::Stopped) {
      res.end = to_wait_end(*r);
      return res;
    }
  }
  return res;
}

void Child::close_input() noexcept { close_fd(in_); }

// ---------------------------------------------------------------------------
// Output

std::expected<read_result, error> Child::read(stream which, std::span<char> buffer, deadline until,
                                              std::stop_token stop) {
  int& fd = fd_of(which);
  if (fd < 0) return std::unexpected(error{"read from child: stream not open", EBADF});
  Stop_wake wake(std::move(stop));
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) return read_result{static_cast<std::size_t>(n), wait_end::Done};
    if (n == 0) {
      close_fd(fd);
      return read_result{0, wait_end::Done};
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return std::unexpected(os_error("read from child", e));
    std::vector<pollfd> fds{{fd, POLLIN, 0}};
    auto r = poll_once(fds, until, wake, -1);
    if (!r) return std::unexpected(r.error());
    if (*r == poll_end::Deadline || *r == poll_end::Stopped) return read_result{0, to_wait_end(*r)};
  }
}

std::expected<wait_end, error> Child::drain(const std::function<void(stream, std::string_view)>& sink, deadline until,
                                            std::stop_token stop) {
  Stop_wake wake(std::move(stop));
  char buf[65536];
  for (;;) {
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (fds.empty()) return wait_end::Done;
    auto r = poll_once(fds, until, wake, -1);
    if (!r) return std::unexpected(r.error());
    if (*r == poll_end::Deadline || *r == poll_end::Stopped) return to_wait_end(*r);
    for (const auto& p : fds) {
      if (!p.revents) continue;
      const stream which = p.fd == out_ ? stream::Out : stream::Err;
      int& fd = fd_of(which);
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0)
        sink(which, std::string_view(buf, static_cast<std::size_t>(n)));
      else if (n == 0)
        close_fd(fd);
      else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        return std::unexpected(os_error("read from child", errno));
    }
  }
}

// ---------------------------------------------------------------------------
// Signals and exit

bool Child::signal_group(int sig) noexcept {
  if (pid_ <= 0) return false;
  std::lock_guard lock(*reap_m_);
  bool reached = ::kill(-pid_, sig) == 0;
  // A child still in its group got the signal once already.
  if (!status_ && ::getpgid(pid_) != pid_) reached = ::kill(pid_, sig) == 0 || reached;
  return reached;
}

void Child::reap() noexcept {
  std::lock_guard lock(*reap_m_);
  if (status_) return;
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? status_of(st) : exit_status{};
}

void Child::lost() noexcept {
  std::lock_guard lock(*reap_m_);
  if (!status_) status_ = exit_status{};
}

bool Child::exited() {
  if (pid_ <= 0 || status_) return true;
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    // ECHILD: someone else reaped it, and its pid is free again.
    lost();
    return true;
  }
  return info.si_pid == pid_;
}

bool Child::gone() {
  if (pid_ <= 0) return true;
  if (!exited()) return false;
  reap();
  return ::kill(-pid_, 0) != 0 && errno == ESRCH;
}

wait_end Child::wait_exited(deadline until, std::stop_token stop) {
  Stop_wake wake(std::move(stop));
  // No descriptor tells when a child exits, so look again in slices that
  // grow from 1 ms to 25 ms.
  int slice = 1;
  for (;;) {
    if (exited()) return wait_end::Done;
    std::vector<pollfd> none;
    auto r = poll_once(none, until, wake, slice);
    if (r && (*r == poll_end::Deadline || *r == poll_end::Stopped)) return to_wait_end(*r);
    slice = std::min(slice * 2, 25);
  }
}

std::expected<exit_status, wait_end> Child::wait(deadline until, std::stop_token stop) {
  if (status_) return *status_;
  if (auto end = wait_exited(until, std::move(stop)); end != wait_end::Done) return std::unexpected(end);
  reap();
  return *status_;
}

}  // namespace vey::Process
