/*
 * Turns a tool call into a child process and its result. The handler validates the argv, admits
 * the working directory and asks the policy; a refusal there returns before any event is
 * published. An accepted command is announced with Bash_invoked, run through the process, file and
 * clock services of the config, and closed by a Bash_completed with the same id on each way out,
 * exceptions included. Output passes through one cleaner per stream while the child runs and is
 * cut afterwards. The real services hold no state, so one instance can serve many runs.
 */
#include "tools/bash_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/types/ids.hpp"
#include "platform/checked_open.hpp"
#include "platform/clock.hpp"
#include "platform/fiber.hpp"
#include "tools/bash_output.hpp"
#include "tools/bash_tool.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace vey::Bash_runner {

namespace {

using Types::error_category;
using Types::handler_result;

// ---------------------------------------------------------------------------
// Real services

class Real_processes final : public process_manager {
 public:
  std::expected<outcome, std::string> run(const request& r, const sink& output, std::stop_token stop) override {
    Process::spawn_options o{.argv = r.argv, .cwd = r.cwd, .cwd_fd = r.cwd_fd, .env = r.env};
    auto child = Process::Child::spawn(o);
    if (!child) return std::unexpected(child.error().message);
    // One deadline serves both the drain and the wait for exit, so a child that closes its streams
    // early does not get the timeout a second time.
    const auto until = Process::deadline_after(r.timeout);

    auto drained = child->drain(output, until, stop);
    if (!drained) return std::unexpected(drained.error().message);
    auto end = *drained;
    // Both streams ended; the child may still be running (it closed them).
    if (end == Process::wait_end::Done) end = child->wait_exited(until, stop);
    // Whatever the child started and left running goes with it. Its group
    // is signalled before it is reaped, while its pid cannot be reused.
    child->kill_group();
    // Waits with no deadline, so that a run that timed out or was stopped is reaped too and leaves
    // no zombie behind.
    auto status = child->wait(std::nullopt, {});
    // How the waiting ended is judged before the status, because the kill above would otherwise
    // make a timeout look like a child that died from a signal.
    if (end == Process::wait_end::Deadline) return outcome{outcome::end::Timed_out, exit_timed_out};
    if (end == Process::wait_end::Stopped) return outcome{outcome::end::Cancelled, exit_signaled};
    switch (status->how) {
      case Process::exit_status::kind::Exited: return outcome{outcome::end::Exited, status->value};
      // Death by a signal still counts as a finished run; the signal number is replaced by the
      // fixed code exit_signaled.
      case Process::exit_status::kind::Signaled: return outcome{outcome::end::Exited, exit_signaled};
      case Process::exit_status::kind::Lost: break;
    }
    return outcome{outcome::end::Lost, exit_status_lost};
  }
};

class Real_clock final : public clock {
 public:
  double now() override { return Clock::now(); }
  double monotonic() override { return Clock::monotonic(); }
};

class Real_files final : public file_system {
 public:
  std::expected<Descriptors::owned, int> open_directory(const std::string& path) override {
    // Without O_DIRECTORY: a link standing last is then opened itself and
    // refused from its own descriptor, not looked up again by name (where it
    // may be a directory once more, or gone) to tell it from a file.
    auto fd = Checked_open::open(path, O_PATH);
    if (!fd) return std::unexpected(fd.error());
    // Takes ownership at once, so both refusals below close the descriptor.
    Descriptors::owned directory(*fd);
    struct stat st {};
    // errno is copied into the result before the descriptor is closed on return, which could
    // overwrite it.
    if (::fstat(directory.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    return directory;
  }
};

handler_result error(error_category category, std::string message) {
  return handler_result::Error{std::move(category), std::move(message), false, {}};
}

// One run after Bash_invoked: publishes its Bash_completed exactly once.
class Run_report {
 public:
  // Keeps a reference to the config, which must outlive the report; the handler's own copy does,
  // as it lasts through the call.
  Run_report(const config& c, Types::Task_id id, std::vector<std::string> argv, double t0)
      : c_(c), id_(std::move(id)), argv_(std::move(argv)), t0_(t0) {}
  Run_report(const Run_report&) = delete;
  Run_report& operator=(const Run_report&) = delete;
  // A run that ends by an exception (a cancellation among others) still
  // reports its end.
  ~Run_report() {
    if (done_) return;
    // The destructor may run while another exception unwinds, and one escaping from here would end
    // the process.
    try {
      complete(exit_signaled);
    } catch (...) {
    }
  }

  double elapsed() const { return c_.time->monotonic() - t0_; }
  // Publishes Bash_completed with the duration measured now, or the one
  // given (the duration the result reports).
  void complete(std::int64_t exit_code, bool out_cut = false, bool err_cut = false,
                std::optional<double> duration = std::nullopt) {
    // Set before publishing: if publish throws, the destructor must not send a second event.
    // complete itself does not test the flag, so each path calls it once.
    done_ = true;
    c_.publish(Types::event::Bash_completed{id_, "bash", argv_, exit_code, duration ? *duration : elapsed(), out_cut,
                                            err_cut});
  }

 private:
  const config& c_;
  Types::Task_id id_;
  std::vector<std::string> argv_;
  double t0_;
  bool done_ = false;
};

handler_result run_accepted(const config& c, const Bash_safe_command::command& accepted, double timeout) {
  // Throws std::bad_variant_access unless the policy answered an Exec. The ready policies answer
  // an Exec with an Exec, and a custom filter has to do the same.
  const auto& exec = std::get<Bash_safe_command::Exec>(accepted.v);
  const auto argv = Bash_safe_command::argv_of_command(accepted);
  const std::string cwd = Workspace::to_string(exec.cwd);
  const auto id = Types::Task_id::create();
  // The wall clock dates the event, while the monotonic clock measures the duration, which a
  // change of the system time then cannot distort.
  const double started_at = c.time->now();
  const double t0 = c.time->monotonic();
  c.publish(Types::event::Bash_invoked{id, "bash", argv, cwd, timeout,
                                       Bash_safe_command::risk_to_string(Bash_safe_command::assess_risk(accepted)),
                                       started_at});
  // Created only after Bash_invoked went out, so a publish that throws there leaves no completion
  // without a start.
  Run_report report(c, id, argv, t0);

  if (auto reason = c.spawn_unavailable ? c.spawn_unavailable() : std::nullopt) {
    report.complete(exit_not_started);
    return error(error_category::Internal{*reason}, "bash tool unavailable: " + *reason);
  }
  // The descriptor stays open until this function returns, because the run below is handed its
  // bare number.
  auto directory = c.files->open_directory(cwd);
  if (!directory) {
    report.complete(exit_not_started);
    const int why = directory.error();
    return error(error_category::Internal{why == ENOENT || why == ENOTDIR
                                              ? "working directory is missing or not a directory: " + cwd
                                              : Checked_open::error_text(cwd, why)},
                 "bash execution failed");
  }

  // One byte above the limit, as truncate demands of the summary it is given.
  Bash_output::ansi_cleaner out(max_output_bytes + 1), err(max_output_bytes + 1);
  // Each stream has its own cleaner, so an escape left half written on stdout is not continued or
  // ended by bytes from stderr.
  auto sink = [&](Process::stream s, std::string_view bytes) { (s == Process::stream::Out ? out : err).feed(bytes); };
  // The child's environment is built here from the host's, or from the config's replacement for
  // it, and scrubbed of secrets; exec.env is not consulted.
  const auto env = Bash_policy::sanitize_env(c.environment ? c.environment() : host_environment());
  auto ran = c.processes->run({argv, cwd, directory->get(), env, timeout}, sink, current_stop_token());
  if (!ran) {
    report.complete(exit_not_started);
    return error(error_category::Internal{ran.error()}, "bash execution failed");
  }
  using end = process_manager::outcome::end;
  // Output gathered so far is dropped: the error carries only the time limit, for example "bash
  // timed out after 30.0s".
  if (ran->how == end::Timed_out) {
    report.complete(exit_timed_out);
    return error(error_category::Timeout{}, fmt::format("bash timed out after {:.1f}s", timeout));
  }
  // Cancellation travels on as an exception and not as a tool result. The event is published
  // first, which leaves the report's destructor nothing to do.
  if (ran->how == end::Cancelled) {
    report.complete(exit_signaled);
    throw Cancelled();
  }
  auto [stdout_text, out_cut] = Bash_output::truncate(max_output_bytes, max_output_lines, out.finish());
  auto [stderr_text, err_cut] = Bash_output::truncate(max_output_bytes, max_output_lines, err.finish());
  // Measured once, so the event and the result give the same duration.
  const double duration = report.elapsed();
  if (ran->how == end::Lost) {
    // Without its status a failed command would pass for a successful one.
    report.complete(exit_status_lost, out_cut, err_cut, duration);
    return error(error_category::Internal{"exit status lost: the host reaps child processes itself "
                                          "(is SIGCHLD ignored?)"},
                 "bash execution failed");
  }
  // A command that ran and failed is still a Success of the tool; the caller learns of the failure
  // from exit_code.
  report.complete(ran->exit_code, out_cut, err_cut, duration);
  return handler_result::Success{Json::object({{"stdout", std::move(stdout_text)},
                                               {"stderr", std::move(stderr_text)},
                                               {"exit_code", ran->exit_code},
                                               {"duration", duration},
                                               {"truncated", out_cut || err_cut}})};
}

}  // namespace

std::shared_ptr<process_manager> real_process_manager() { return std::make_shared<Real_processes>(); }
std::shared_ptr<clock> real_clock() { return std::make_shared<Real_clock>(); }
std::shared_ptr<file_system> real_file_system() { return std::make_shared<Real_files>(); }

Bash_safe_command::env_list host_environment() {
  Bash_safe_command::env_list env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first '=' only, so "A=b=c" becomes the name A with the value "b=c". An entry
    // without '=' has no name to judge and is skipped.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// Only the policy and the clock have defaults. The processes, files and publish members are used
// without a test, so the caller must set them.
tool_handler make_handler(config c) {
  if (!c.policy) c.policy = std::make_shared<const Bash_policy::t>(Bash_policy::coder());
  if (!c.time) c.time = real_clock();
  return [c = std::move(c)](const Json& json, const Cancellation::token&) -> handler_result {
    const auto in = Bash_tool::read_input(json);
    // The argv and the directory are checked before the policy sees the command, so a filter can
    // count on a validated argv and an admitted cwd.
    if (auto valid = Bash_safe_command::validate_argv(in.argv); !valid)
      return error(valid.error(), "argv validation failed");
    auto cwd = Workspace::admit(c.workspace, in.cwd);
    if (!cwd) return error(cwd.error(), "invalid cwd: " + in.cwd);
    // The 600 s cap of make_exec does not apply to tool calls.
    Bash_safe_command::command requested{Bash_safe_command::Exec{in.argv, std::move(*cwd), {}, in.timeout}};
    auto accepted = c.policy->filter(requested);
    if (!accepted) return error(accepted.error(), "policy rejected");
    // Runs the command as the policy rewrote it, not as requested. The timeout is the one of the
    // call; the policy's default_timeout is not read here.
    return run_accepted(c, *accepted, in.timeout);
  };
}

}  // namespace vey::Bash_runner
