// Command policies of the shell tool: what a command may be, how the child's
// environment is scrubbed of secrets, and how its output is cleaned. The
// three ready policies are constant values; every function is pure, so any
// thread may call them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/error.hpp"
#include "tools/bash_safe_command.hpp"

namespace vey::Bash_policy {

using filter_fn = std::function<Result<Bash_safe_command::command>(const Bash_safe_command::command&)>;

// A named policy. `filter` answers the command to run (its env scrubbed) or
// why it may not run. The other fields describe the policy; the runner does
// not read them.
struct t {
  std::string name;
  filter_fn filter;
  double default_timeout = 30.0;
  std::size_t max_output_bytes = 262144;
  bool allow_network = true;
  bool allow_write = false;
};

// "ReadOnly" (30 s, 262144 bytes, network, no write): refuses an empty argv
// (Invalid_input "empty argv"), a command setting env vars (Permission_denied
// "ReadOnly: cannot set env vars") and a write tool ("ReadOnly: %s not
// allowed", the program's base name).
const t& read_only();
// "ReadOnlyNoNet" (30 s, 262144 bytes): as ReadOnly with its own name in the
// messages, and also refuses a network tool ("ReadOnlyNoNet: %s not allowed
// (network)") and a URL in any element ("ReadOnlyNoNet: URL not allowed in
// argv").
const t& read_only_no_net();
// "Coder" (60 s, 524288 bytes, network, write): refuses a command line the
// blacklist matches (Permission_denied "Blacklist: " and the names of every
// matching rule joined with ", ", in table order).
const t& coder();
// Every filter accepts No_op and judges a Pipeline by each of its commands:
// the first refusal refuses it, otherwise it runs with each command as the
// filter rewrote it.

// Names always kept (11) and always dropped (21) by sanitize_env.
const std::vector<std::string>& always_kept();
const std::vector<std::string>& always_dropped();
// Programs that change files or settings (23) / reach the network (15).
const std::vector<std::string>& write_tools();
const std::vector<std::string>& network_tools();

// Not secret when always kept; secret when always dropped, when it begins
// with AWS_, AZURE_, GCP_ or GOOGLE_ (any case), or when it contains
// "secret", "key", "token", "password" or "credential" (any case).
bool is_secret_key(std::string_view name);
// The pairs whose names are not secret, stably sorted by name (bytes).
Bash_safe_command::env_list sanitize_env(Bash_safe_command::env_list env);

// The text without terminal escapes: ESC '[' [0-9;?]* letter, ESC ']' up to
// a BEL, ESC '=' and ESC '>' (matches removed left to right; an OSC ended
// otherwise than by BEL stays).
std::string strip_ansi(std::string_view text);
// The text cut to max_bytes and max_lines with "\n[truncated: %d bytes / %d
// lines omitted]" and true, or unchanged with false (see Bash_output::truncate;
// a cut never splits a UTF-8 character).
std::pair<std::string, bool> truncate_output(std::size_t max_bytes, std::size_t max_lines, std::string_view text);

// The base name of argv[0] (after its last "/"), "" for an empty argv.
std::string argv0_basename(const std::vector<std::string>& argv);
// Whether that base name is non-empty and in `names`.
bool argv0_in_set(const std::vector<std::string>& names, const std::vector<std::string>& argv);
bool is_write_tool(const std::vector<std::string>& argv);
bool is_network_tool(const std::vector<std::string>& argv);
// Whether an element holds "http://", "https://" or "ftp://".
bool argv_contains_url(const std::vector<std::string>& argv);

}  // namespace vey::Bash_policy
