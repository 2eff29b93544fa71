// Child processes: started in a process group of their own, talked to over
// pipes with deadlines and cancellation, killed as a whole group, reaped by
// pid.
//
// Conventions of this header:
// 1. A child starts as the leader of its own process group (its pgid is its
//    pid), and may leave it. Signals go to that group and, when the child has
//    left it, to the child itself. The child's pid is signalled only while
//    the child is not reaped (a reaped pid may belong to another process by
//    now). Its group may still be signalled after that: the group's
//    remaining members keep its id from being reused, and once none is left
//    the signal finds nobody.
// 2. Only the child's own pid is ever waited for (never waitpid(-1)): exit
//    statuses of the host's other children are left alone.
// 3. The host's signal dispositions are never changed. The child starts with
//    SIGPIPE at its default action and an empty signal mask, whatever the
//    host has. Writing to a child that closed its input answers EPIPE; no
//    SIGPIPE reaches the host (it is blocked on the writing thread and
//    consumed).
// 4. Every descriptor this layer opens is close-on-exec, and the child gets
//    only its three standard streams: descriptors 3 and up are closed in it.
// 5. Waits take a deadline (none: no deadline) and a std::stop_token. They
//    wake as soon as the token asks to stop and answer `Stopped`; at the
//    deadline they answer `Deadline`. Neither kills anything: the caller
//    decides (kill_group, then wait).
// 6. Failures of the operating system are values (`error`), never exceptions;
//    a program that cannot be started is such a value, with the OS's message.
// 7. A host that reaps children itself (SIGCHLD ignored, or a waitpid(-1) of
//    its own) takes their statuses: such a child counts as exited once it is
//    gone, and its status is `Lost`.
//
// Threads: a Child is used by one thread at a time, except that
// signal_group(), kill_group() and pid() may also be called from other
// threads (a signal and the reaping never cross: the child's pid is signalled
// only while it is not reaped). Distinct children are independent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vey::Process {

// Where the child's standard input comes from.
enum class input {
  Null,  // /dev/null
  Pipe,  // a pipe written with write_input()
};

// Where the child's standard error goes.
enum class error_output {
  Pipe,     // a pipe read with read() / drain()
  Inherit,  // the host's own standard error
};

struct spawn_options {
  // The program and its arguments; must not be empty. A first element
  // without "/" is searched in the directories of the host's PATH (the way
  // posix_spawnp searches).
  std::vector<std::string> argv;
  // The child's working directory, looked up by name as the child starts;
  // absent: the host's. With `cwd_fd` it only names that directory in
  // error messages.
  std::optional<std::string> cwd;
  // The directory to start the child in, open (O_PATH will do): the child
  // enters the very directory this descriptor holds, whatever stands at its
  // name by then. Borrowed: it stays the caller's and must stay open until
  // spawn returns; the child does not keep it (convention 4). -1: none (then
  // `cwd` applies).
  int cwd_fd = -1;
  // The child's whole environment, in order (nothing of the host's is added).
  std::vector<std::pair<std::string, std::string>> env;
  input stdin_mode = input::Null;
  error_output stderr_mode = error_output::Pipe;
  // Standard output is always a pipe.
};

// A failure of the operating system: `message` names the operation and
// carries the system's text ("cannot start nosuch: No such file or
// directory"); `code` is the errno value.
struct error {
  std::string message;
  int code = 0;
};

enum class stream { Out, Err };

// How a reaped child ended. `Lost`: the status could not be had (the host
// reaps children itself, for example with SIGCHLD ignored).
struct exit_status {
  enum class kind { Exited, Signaled, Lost };
  kind how = kind::Lost;
  int value = 0;  // the exit code or the signal number
  bool operator==(const exit_status&) const = default;
};

// Why a wait returned.
enum class wait_end {
  Done,      // what was waited for happened
  Deadline,  // the deadline passed first
  Stopped,   // the stop token asked to stop first
};

using time_point = std::chrono::steady_clock::time_point;
// None: no deadline.
using deadline = std::optional<time_point>;

// The deadline `seconds` from now; NaN and negative values give now, huge
// values saturate (about a century).
deadline deadline_after(double seconds);

// The outcome of one read(): `bytes` read into the buffer (0 with Done means
// end of file), or the wait ended first (bytes 0).
struct read_result {
  std::size_t bytes = 0;
  wait_end end = wait_end::Done;
};

// The outcome of write_input(): how much of the data was written; `end` is
// Done when all of it was.
struct write_result {
  std::size_t written = 0;
  wait_end end = wait_end::Done;
};

// A started child. Move-only. Destroying a child that was not reaped kills
// it and its group (SIGKILL) and reaps it, waiting release_wait seconds at
// most for it to die (past that it is left unreaped); the pipes are closed.
class Child {
 public:
  // Seconds the destructor waits for a killed child to die.
  static constexpr double release_wait = 5.0;

  // Starts the program. Errors: an empty argv (code EINVAL), pipes that
  // cannot be made, a program that cannot be found or run, a working
  // directory that cannot be entered (each with the system's message; "in
  // <cwd>" added to the operation's name when the directory named `cwd`
  // cannot be searched, a hint looked up by name).
  static std::expected<Child, error> spawn(const spawn_options& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The child's pid, which is also its process group id.
  pid_t pid() const noexcept { return pid_; }

  // Writes `data` to the child's standard input (input::Pipe only), waiting
  // while the pipe is full. EPIPE when the child closed its input; EBADF
  // when there is no input pipe or it was closed.
  std::expected<write_result, error> write_input(std::string_view data, deadline until, std::stop_token stop);
  // Closes the input pipe, so the child reads end of file. Idempotent.
  void close_input() noexcept;

  // Reads what is available from one piped stream, waiting until some bytes
  // come, the stream ends (0 bytes, Done), or the wait ends. EBADF for a
  // stream that is not piped or has ended.
  std::expected<read_result, error> read(stream which, std::span<char> buffer, deadline until,
                                         std::stop_token stop);

  // Reads every piped output stream together until each has ended, handing
  // every chunk to `sink` as it comes (so neither stream can block the child
  // while the other is read). Done when all have ended; the streams stay
  // open (for a later drain) when the wait ends first.
  std::expected<wait_end, error> drain(const std::function<void(stream, std::string_view)>& sink, deadline until,
                                       std::stop_token stop);

  // Whether the child has exited, without waiting and without reaping it.
  // Always true once reaped.
  bool exited();
  // Waits until the child has exited without reaping it: its group can then
  // still be signalled safely (to end what it left running) before wait()
  // reaps it.
  wait_end wait_exited(deadline until, std::stop_token stop);

  // Sends `sig` to the child's process group and, while the child is not
  // reaped and has left that group, to the child itself (0 only probes).
  // True when the signal reached any process (convention 1).
  bool signal_group(int sig) noexcept;
  // signal_group(SIGKILL).
  bool kill_group() noexcept { return signal_group(9); }

  // True once nothing of the child is left: it has exited (it is reaped
  // here) and no process of its group remains. Does not wait.
  bool gone();

  // Waits for the child to exit and reaps it. Once reaped, answers the same
  // status again. With a wait_end other than Done the child is not reaped.
  std::expected<exit_status, wait_end> wait(deadline until, std::stop_token stop);

  // The status once reaped.
  const std::optional<exit_status>& status() const noexcept { return status_; }

 private:
  Child() = default;
  void release() noexcept;
  // Waits for the child (which must have exited) and records its status,
  // unless already reaped.
  void reap() noexcept;
  // Records the status as Lost: someone else reaped the child.
  void lost() noexcept;
  void close_fd(int& fd) noexcept;
  int& fd_of(stream which) noexcept { return which == stream::Out ? out_ : err_; }

  pid_t pid_ = -1;
  int in_ = -1;   // our end of the child's stdin, or -1
  int out_ = -1;  // our end of the child's stdout, or -1 once ended
  int err_ = -1;  // our end of the child's stderr, or -1
  std::optional<exit_status> status_;  // guarded by *reap_m_; set once reaped
  std::unique_ptr<std::mutex> reap_m_ = std::make_unique<std::mutex>();
};

}  // namespace vey::Process
