/*
 * Builds, checks, rates and prints commands held as a variant of nothing, one program or a
 * pipeline. Building and checking are separate steps: make_exec looks only at the timeout, and
 * validate_argv has to be called for the argument vector. The JSON form takes its rating from
 * assess_risk, which falls back on classify_argv for a single program.
 */
#include "tools/bash_safe_command.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/types/deprecation.hpp"

namespace vey::Bash_safe_command {

namespace {

// Without a slash the whole text is the name; "/bin/rm" has its last slash at index 4 and gives
// "rm". A path ending in a slash gives an empty name, which matches no listed program.
std::string basename_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Json strings(const std::vector<std::string>& items) {
  Json::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return Json(std::move(a));
}

// An array of pairs, not one object keyed by name, so the list's order and repeated names survive.
Json env_json(const env_list& env) {
  Json::Array a;
  for (const auto& [k, v] : env) a.push_back(Json::object({{"key", k}, {"value", v}}));
  return Json(std::move(a));
}

}  // namespace

const std::vector<std::string>& dangerous_programs() {
  static const std::vector<std::string> names{"rm",       "dd",     "mkfs",  "fdisk",  "shutdown", "reboot",
                                              "chmod",    "chown",  "wipefs", "mount", "umount"};
  return names;
}

command make_exec(std::vector<std::string> argv, Workspace::sandboxed_path cwd, env_list env, double timeout) {
  // Negated because ">" is false for NaN: "timeout <= 0" would let NaN through, and so would the
  // cap check below.
  if (!(timeout > 0)) throw std::invalid_argument("timeout must be > 0");
  if (timeout > 600.0) throw std::invalid_argument("timeout exceeds 600s cap");
  return command{Exec{std::move(argv), std::move(cwd), std::move(env), timeout}};
}

command make_pipeline(std::vector<command> commands) { return command{Pipeline{std::move(commands)}}; }

Result<void> validate_argv(const std::vector<std::string>& argv) {
  using Types::error_category;
  if (argv.empty()) return std::unexpected(error_category::Invalid_input{"empty argv"});
  // A program receives its arguments as NUL-terminated strings, so an element with a NUL inside
  // would arrive cut short.
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return std::unexpected(error_category::Invalid_input{"NUL byte in argv"});
  if (argv.size() > max_argv) return std::unexpected(error_category::Invalid_input{"argv too long"});
  return {};
}

risk classify_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return risk::Low;
  const auto& dangerous = dangerous_programs();
  return std::ranges::find(dangerous, basename_of(argv.front())) != dangerous.end() ? risk::High : risk::Low;
}

risk assess_risk(const command& c) {
  if (std::holds_alternative<No_op>(c.v)) return risk::Low;
  if (std::holds_alternative<Pipeline>(c.v)) return risk::Medium;
  // Only an Exec is left here, the other two kinds having returned.
  const auto& e = std::get<Exec>(c.v);
  if (e.timeout > 120.0) return risk::Medium;
  if (std::ranges::any_of(e.argv, [](const std::string& a) { return a == "sudo" || a == "su -"; }))
    return risk::Medium;
  return classify_argv(e.argv);
}

std::string risk_to_string(risk r) {
  switch (r) {
    case risk::Low: return "Low";
    case risk::Medium: return "Medium";
    case risk::High: return "High";
    case risk::Critical: return "Critical";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks its case.
  return "Low";
}

std::vector<std::string> argv_of_command(const command& c) {
  if (auto* e = std::get_if<Exec>(&c.v)) return e->argv;
  return {};
}

env_list env_of_command(const command& c) {
  if (auto* e = std::get_if<Exec>(&c.v)) return e->env;
  return {};
}

std::string command_to_string(const command& c) {
  if (std::holds_alternative<No_op>(c.v)) return "<no_op>";
  std::string out;
  if (auto* e = std::get_if<Exec>(&c.v)) {
    // Elements are joined without quoting: {"echo", "a b"} and {"echo", "a", "b"} both give "echo
    // a b", so the text cannot be split back into argv.
    for (std::size_t i = 0; i < e->argv.size(); ++i) out += (i ? " " : "") + e->argv[i];
    return out;
  }
  const auto& p = std::get<Pipeline>(c.v);
  // A nested pipeline is flattened in the text: a, then a pipeline of b and c, reads "a | b | c".
  for (std::size_t i = 0; i < p.commands.size(); ++i) out += (i ? " | " : "") + command_to_string(p.commands[i]);
  return out;
}

Json command_to_json(const command& c) {
  const std::string r = risk_to_string(assess_risk(c));
  if (std::holds_alternative<No_op>(c.v))
    return Json::object({{"kind", "no_op"}, {"argv", Json::array()}, {"env", Json::array()}, {"risk", r}});
  if (auto* e = std::get_if<Exec>(&c.v))
    return Json::object({{"kind", "exec"},
                         {"argv", strings(e->argv)},
                         {"cwd", Workspace::to_string(e->cwd)},
                         {"env", env_json(e->env)},
                         {"timeout", e->timeout},
                         {"risk", r}});
  Json::Array commands;
  // Each stage is written by the same function and so carries its own rating, which may differ
  // from the Medium of the pipeline around it.
  for (const auto& sub : std::get<Pipeline>(c.v).commands) commands.push_back(command_to_json(sub));
  return Json::object({{"kind", "pipeline"}, {"commands", Json(std::move(commands))}, {"risk", r}});
}

std::string sandboxed_path_to_string(const Workspace::sandboxed_path& path) {
  Deprecation::warn_once("v0.6.5", "v0.8", "use Workspace.to_string", "Bash_safe_command.sandboxed_path_to_string");
  return Workspace::to_string(path);
}

}  // namespace vey::Bash_safe_command
