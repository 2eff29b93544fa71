// The command model of the shell tool: a command is an argument vector run
// without any shell, never a command-line text. Validation, a coarse risk
// rating, and the text and JSON forms. Immutable values and pure functions;
// any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/types/error.hpp"
#include "core/workspace/workspace.hpp"
#include "platform/json.hpp"

namespace vey::Bash_safe_command {

using env_list = std::vector<std::pair<std::string, std::string>>;

struct command;

// Nothing to run.
struct No_op {
  bool operator==(const No_op&) const = default;
};
// One program: argv is passed to the operating system as it is; timeout in
// seconds.
struct Exec {
  std::vector<std::string> argv;
  Workspace::sandboxed_path cwd;
  env_list env;
  double timeout = 30.0;
};
// Commands whose outputs feed the next one's input.
struct Pipeline {
  std::vector<command> commands;
};

struct command {
  std::variant<No_op, Exec, Pipeline> v;
};

enum class risk { Low, Medium, High, Critical };

// The longest argv validate_argv accepts.
inline constexpr std::size_t max_argv = 4096;
// Programs rated High: "rm", "dd", "mkfs", "fdisk", "shutdown", "reboot",
// "chmod", "chown", "wipefs", "mount", "umount".
const std::vector<std::string>& dangerous_programs();

// An Exec of the four values. Throws std::invalid_argument "timeout must be
// > 0" (NaN included) and "timeout exceeds 600s cap" (600 is accepted).
command make_exec(std::vector<std::string> argv, Workspace::sandboxed_path cwd, env_list env = {},
                  double timeout = 30.0);
command make_pipeline(std::vector<command> commands);

// Invalid_input "empty argv", "NUL byte in argv", "argv too long" (more than
// max_argv elements), checked in this order.
Result<void> validate_argv(const std::vector<std::string>& argv);
// High when the base name of argv[0] (after its last "/") is a dangerous
// program, else Low (also for an empty argv).
risk classify_argv(const std::vector<std::string>& argv);
// No_op: Low; Pipeline: Medium; Exec: Medium above 120 s or with an element
// exactly "sudo" or "su -", else classify_argv. Never Critical.
risk assess_risk(const command& c);
// "Low", "Medium", "High", "Critical".
std::string risk_to_string(risk r);

// The argv / env of an Exec; empty for the others.
std::vector<std::string> argv_of_command(const command& c);
env_list env_of_command(const command& c);

// "<no_op>"; an Exec's argv joined with blanks; a Pipeline's commands joined
// with " | ".
std::string command_to_string(const command& c);
// {"kind","argv","env","risk"} for No_op; {"kind","argv","cwd","env",
// "timeout","risk"} for Exec (env as {"key","value"} objects);
// {"kind","commands","risk"} for Pipeline.
Json command_to_json(const command& c);

// Deprecated (the first call in the process reports it): Workspace::to_string.
std::string sandboxed_path_to_string(const Workspace::sandboxed_path& path);

}  // namespace vey::Bash_safe_command
