/*
 * Decides whether a command may run and scrubs secrets from environments. Each ready policy wraps
 * one check on a single Exec; a shared walker applies that check through pipelines and returns a
 * rewritten copy with its environment sanitized. Name lists are compared with the base name of the
 * program, while the Coder policy hands the whole argv to the blacklist. Patterns, lists and
 * policies are function-local statics, built on first use and constant afterwards, so concurrent
 * first calls are fine. The output helpers work on a text that is already complete.
 */
#include "tools/bash_policy.hpp"

#include <algorithm>
#include <cassert>

#include "platform/regex.hpp"
#include "tools/bash_blacklist.hpp"
#include "tools/bash_output.hpp"

namespace vey::Bash_policy {

namespace {

using Bash_safe_command::command;
using Bash_safe_command::Exec;
using Bash_safe_command::Pipeline;
using Types::error_category;

// value() throws when the pattern does not compile, so a mistake in one of the constants below
// shows at its first use instead of matching nothing.
Regex compiled(const char* pattern, Regex::Case c = Regex::Case::Sensitive) {
  return Regex::compile(pattern, c).value();
}

const Regex& cloud_prefix() {
  // The anchor is repeated because it binds to one alternative only; a single leading ^ would
  // leave the other prefixes free to match in the middle of a name.
  static const Regex re =
      compiled("^[Aa][Ww][Ss]_\\|^[Aa][Zz][Uu][Rr][Ee]_\\|^[Gg][Cc][Pp]_\\|^[Gg][Oo][Oo][Gg][Ll][Ee]_");
  return re;
}
const Regex& secret_word() {
  // Matches anywhere in the name and in any case, so harmless names go as well: KEYBOARD_LAYOUT
  // counts as secret because it contains "key".
  static const Regex re =
      compiled(".*\\(secret\\|key\\|token\\|password\\|credential\\).*", Regex::Case::Insensitive);
  return re;
}
const Regex& terminal_escape() {
  static const Regex re = compiled("\x1b\\[[0-9;?]*[A-Za-z]\\|\x1b\\][^\x07]*\x07\\|\x1b[=>]");
  return re;
}
const Regex& url() {
  static const Regex re = compiled("https?://\\|ftp://");
  return re;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The checks of one policy on an Exec: an error, or nothing (accepted).
using exec_check = std::function<std::optional<error_category>(const Exec&)>;

Result<command> judge(const exec_check& check, const command& c) {
  if (auto* e = std::get_if<Exec>(&c.v)) {
    // The check sees the command as requested, before its env is scrubbed; the read-only policies
    // rely on this to refuse a command that sets any variable, secret or not.
    if (auto refused = check(*e)) return std::unexpected(std::move(*refused));
    Exec accepted = *e;
    accepted.env = sanitize_env(e->env);
    return command{std::move(accepted)};
  }
  if (auto* p = std::get_if<Pipeline>(&c.v)) {
    Pipeline judged;
    judged.commands.reserve(p->commands.size());
    for (const auto& sub : p->commands) {
      // Recursion lets a pipeline hold further pipelines. The first refusal is returned as it is,
      // and the commands already judged are discarded with it.
      auto r = judge(check, sub);
      if (!r) return r;
      judged.commands.push_back(std::move(*r));
    }
    return command{std::move(judged)};
  }
  // Neither an Exec nor a Pipeline: there is nothing to check or scrub, so the command is accepted
  // unchanged.
  return c;
}

// The checks shared by ReadOnly and ReadOnlyNoNet.
std::optional<error_category> read_only_checks(const std::string& name, const Exec& e) {
  if (e.argv.empty()) return error_category::Invalid_input{"empty argv"};
  // Comes before the tool check, so a command that fails both reports its env vars. The empty argv
  // has to be ruled out first, since it would yield no program name to judge.
  if (!e.env.empty()) return error_category::Permission_denied{name + ": cannot set env vars"};
  if (is_write_tool(e.argv)) return error_category::Permission_denied{name + ": " + argv0_basename(e.argv) + " not allowed"};
  return std::nullopt;
}

// The numbers and flags are only carried along in the policy; acceptance depends on check alone.
t make(std::string name, exec_check check, double timeout, std::size_t bytes, bool network, bool write) {
  return t{std::move(name), [check = std::move(check)](const command& c) { return judge(check, c); }, timeout,
           bytes, network, write};
}

}  // namespace

// is_secret_key asks this list first, so a name added here is kept even when it also matches a
// secret pattern.
const std::vector<std::string>& always_kept() {
  static const std::vector<std::string> names{"PATH", "HOME", "LANG",     "LC_ALL", "TZ",    "USER",
                                              "LOGNAME", "SHELL", "TMPDIR", "PWD",  "OLDPWD"};
  return names;
}

// Compared exactly, case included. Each of these names also matches cloud_prefix or secret_word
// today, so the list matters once one of those patterns is narrowed.
const std::vector<std::string>& always_dropped() {
  static const std::vector<std::string> names{
      "AWS_ACCESS_KEY_ID",   "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",     "AWS_PROFILE",
      "AWS_REGION",          "AWS_DEFAULT_REGION",    "AZURE_CLIENT_ID",       "AZURE_CLIENT_SECRET",
      "AZURE_TENANT_ID",     "AZURE_SUBSCRIPTION_ID", "AZURE_FEDERATED_TOKEN_FILE", "GCP_PROJECT",
      "GCP_SERVICE_ACCOUNT", "GOOGLE_APPLICATION_CREDENTIALS", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
      "GITHUB_TOKEN",        "GITLAB_TOKEN",          "SLACK_TOKEN",           "HF_TOKEN",
      "HUGGINGFACE_TOKEN"};
  return names;
}

// Only the program name is compared, not its arguments, so a listed program is refused even for a
// use that changes nothing, such as "sed -n p" or "pip list".
const std::vector<std::string>& write_tools() {
  static const std::vector<std::string> names{"rm",   "mv",    "cp",   "chmod", "chown", "write", "tee",   "dd",
                                              "mount", "umount", "install", "apt", "pip", "npm", "cargo", "make",
                                              "touch", "mkdir", "rmdir", "ln",  "truncate", "shred", "sed"};
  return names;
}

const std::vector<std::string>& network_tools() {
  static const std::vector<std::string> names{"curl", "wget",     "nc",       "ssh", "scp",  "rsync",
                                              "ping", "traceroute", "nslookup", "dig", "host", "ftp",
                                              "telnet", "fetch",   "http"};
  return names;
}

bool is_secret_key(std::string_view name) {
  // The order of the tests is the rule: kept names win over dropped ones, and the patterns decide
  // only for names in neither list. Thus "aws_region" misses the exact lists but is secret by its
  // prefix.
  if (contains(always_kept(), name)) return false;
  if (contains(always_dropped(), name)) return true;
  return cloud_prefix().search(name) || secret_word().search(name);
}

Bash_safe_command::env_list sanitize_env(Bash_safe_command::env_list env) {
  std::erase_if(env, [](const auto& kv) { return is_secret_key(kv.first); });
  // Being stable, the sort leaves pairs with the same name in the order they came.
  std::ranges::stable_sort(env, {}, [](const auto& kv) -> const std::string& { return kv.first; });
  return env;
}

std::string strip_ansi(std::string_view text) { return terminal_escape().replace_all(text, "").value(); }

std::pair<std::string, bool> truncate_output(std::size_t max_bytes, std::size_t max_lines, std::string_view text) {
  // The extra byte is required by Bash_output::truncate, which inspects the first byte after the
  // cut.
  Bash_output::summary s(max_bytes + 1);
  s.append(text);
  return Bash_output::truncate(max_bytes, max_lines, s);
}

std::string argv0_basename(const std::vector<std::string>& argv) {
  if (argv.empty()) return "";
  const auto& p = argv.front();
  // "/usr/bin/rm" and "rm" both give "rm"; a path ending in a slash gives an empty name, which
  // argv0_in_set treats as no match.
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool argv0_in_set(const std::vector<std::string>& names, const std::vector<std::string>& argv) {
  auto base = argv0_basename(argv);
  return !base.empty() && contains(names, base);
}

bool is_write_tool(const std::vector<std::string>& argv) { return argv0_in_set(write_tools(), argv); }
bool is_network_tool(const std::vector<std::string>& argv) { return argv0_in_set(network_tools(), argv); }

bool argv_contains_url(const std::vector<std::string>& argv) {
  return std::ranges::any_of(argv, [](const std::string& a) { return url().search(a); });
}

const t& read_only() {
  // The values after the check are the timeout in seconds, the output limit in bytes, then the
  // network and write flags.
  static const t policy = make(
      "ReadOnly", [](const Exec& e) { return read_only_checks("ReadOnly", e); }, 30.0, 262144, true, false);
  return policy;
}

const t& read_only_no_net() {
  static const t policy = make(
      "ReadOnlyNoNet",
      [](const Exec& e) -> std::optional<error_category> {
        const std::string name = "ReadOnlyNoNet";
        // The shared checks run first, so their messages take precedence; "/usr/bin/curl" passes
        // them and is then refused as "ReadOnlyNoNet: curl not allowed (network)".
        if (auto refused = read_only_checks(name, e)) return refused;
        if (is_network_tool(e.argv))
          return error_category::Permission_denied{name + ": " + argv0_basename(e.argv) + " not allowed (network)"};
        if (argv_contains_url(e.argv)) return error_category::Permission_denied{name + ": URL not allowed in argv"};
        return std::nullopt;
      },
      30.0, 262144, false, false);
  return policy;
}

const t& coder() {
  static const t policy = make(
      "Coder",
      [](const Exec& e) -> std::optional<error_category> {
        // An env in the command is no reason to refuse here; judge scrubs it after acceptance.
        auto hit = Bash_blacklist::matches(e.argv);
        if (hit.empty()) return std::nullopt;
        std::string names;
        // The separator is added only once names holds something, so two hits a and b read "a, b".
        for (const auto& n : Bash_blacklist::names_of(hit)) names += (names.empty() ? "" : ", ") + n;
        return error_category::Permission_denied{"Blacklist: " + names};
      },
      60.0, 524288, true, true);
  return policy;
}

}  // namespace vey::Bash_policy
