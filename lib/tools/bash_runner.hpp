// The shell tool's runner: the handler that checks a call against the
// command model, the workspace and the command policy, runs the program as a
// child process under a deadline, and answers its cleaned output. It reaches
// processes, time and the file system only through the three small
// interfaces below, so tests can give fakes.
//
// Threads: a handler may be called from several threads at once; it shares
// nothing between calls but the services it was made with, which must be
// safe for that (the real ones are).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/tool_registry.hpp"
#include "core/types/event.hpp"
#include "core/workspace/workspace.hpp"
#include "platform/descriptors.hpp"
#include "platform/process/process.hpp"
#include "tools/bash_policy.hpp"
#include "tools/bash_safe_command.hpp"

namespace vey::Bash_runner {

// Per stream: bytes and lines returned to the model.
inline constexpr std::size_t max_output_bytes = 51200;
inline constexpr std::size_t max_output_lines = 2000;
inline constexpr std::int64_t exit_timed_out = 124;
inline constexpr std::int64_t exit_not_started = 127;
inline constexpr std::int64_t exit_signaled = 128;
// Reported when the child's exit status was taken by someone else.
inline constexpr std::int64_t exit_status_lost = -1;

// Runs programs to completion.
class process_manager {
 public:
  struct request {
    std::vector<std::string> argv;
    std::string cwd;                  // the working directory's canonical path, to name it
    int cwd_fd = -1;                  // the working directory, open: the child starts in it
    Bash_safe_command::env_list env;  // the child's whole environment
    double timeout = 30.0;            // seconds
  };
  struct outcome {
    // Lost: the program ended, but its exit status was taken by someone
    // else (the host reaps children itself, as with SIGCHLD ignored).
    enum class end { Exited, Timed_out, Cancelled, Lost };
    end how = end::Exited;
    // Exited: the exit code, 128 when a signal ended the child.
    std::int64_t exit_code = 0;
  };
  using sink = std::function<void(Process::stream, std::string_view)>;

  virtual ~process_manager() = default;
  // Starts the program in the directory open as `cwd_fd` (borrowed for the
  // call; never looked up again by name) with standard input empty, and
  // hands each chunk of its standard output and error to `output` as it
  // comes. Ends when the program has exited and both streams have ended,
  // when the timeout passes (Timed_out) or when `stop` asks to stop
  // (Cancelled). The error text when the program cannot be started. Nothing
  // of what it started outlives the call.
  virtual std::expected<outcome, std::string> run(const request& r, const sink& output, std::stop_token stop) = 0;
};

// Wall-clock and steady time, in seconds.
class clock {
 public:
  virtual ~clock() = default;
  virtual double now() = 0;        // since the epoch
  virtual double monotonic() = 0;  // only differences mean anything
};

class file_system {
 public:
  virtual ~file_system() = default;
  // Opens the directory at the canonical path `path` (an admitted one) for a
  // child to start in: O_PATH, close-on-exec, following no symbolic link on
  // the way (Checked_open), so what it opens is what was admitted, judged a
  // directory from the descriptor opened. The descriptor (the caller's), or
  // the errno: ENOENT or ENOTDIR for a path missing or not a directory,
  // ELOOP where a link stands in it now, EMFILE with no descriptor free, and
  // so on.
  virtual std::expected<Descriptors::owned, int> open_directory(const std::string& path) = 0;
};

// The real services: child processes of this layer (each in its own process
// group, killed as a whole when it runs past its timeout or is cancelled, and
// what it leaves running killed once it has exited), the system clocks, and
// the file system (directories opened with Checked_open).
std::shared_ptr<process_manager> real_process_manager();
std::shared_ptr<clock> real_clock();
std::shared_ptr<file_system> real_file_system();

// The host's environment as pairs, in its order.
Bash_safe_command::env_list host_environment();

struct config {
  std::shared_ptr<const Bash_policy::t> policy;  // null: Coder
  Workspace::t workspace;
  std::function<void(const Types::event&)> publish;
  std::shared_ptr<process_manager> processes;
  std::shared_ptr<clock> time;  // null: the real clock
  std::shared_ptr<file_system> files;
  // The reason child processes cannot be started here, or nothing.
  std::function<std::optional<std::string>()> spawn_unavailable;
  // The environment the child's is made from (through sanitize_env); empty
  // function: host_environment.
  std::function<Bash_safe_command::env_list()> environment;
};

// The "bash" handler. For one call: reads the input (Bash_tool::read_input),
// validates argv, admits "cwd" in the workspace and passes the command
// through the policy, answering Error {the refusal; "argv validation
// failed" / "invalid cwd: %s" / "policy rejected"} before anything runs.
// Then publishes Bash_invoked and, in every case, one Bash_completed:
// - not startable here: exit 127, Error {Internal reason; "bash tool
//   unavailable: %s"};
// - the admitted directory cannot be opened (`files`): exit 127, Error
//   {Internal "working directory is missing or not a directory: <cwd>"
//   (ENOENT, ENOTDIR) or else "<cwd>: <why>" (Checked_open::error_text: a
//   link standing in it since it was admitted, no descriptor free ...);
//   "bash execution failed"}; the command runs only in the directory
//   opened, never in one reached through a link;
// - cannot start: exit 127, Error {Internal the system's text; "bash
//   execution failed"};
// - past the timeout: exit 124, Error {Timeout; "bash timed out after
//   %.1fs"};
// - cancelled (the calling thread's stop token): exit 128, then Cancelled
//   is thrown;
// - ended with its exit status lost: exit -1, Error {Internal "exit status
//   lost: ..."; "bash execution failed"} (its output is not answered);
// - ended: Success {"stdout", "stderr", "exit_code", "duration",
//   "truncated"}, each stream with its escapes removed and cut to
//   max_output_bytes and max_output_lines.
// The child's environment is `environment` scrubbed by sanitize_env.
// Errors are not retryable and carry no metadata.
tool_handler make_handler(config c);

}  // namespace vey::Bash_runner
