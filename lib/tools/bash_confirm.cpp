/*
 * Holds back a shell call until a person agrees, and separately strips terminal escapes from a
 * text held whole in memory. The hook settles the policy first and asks only when that comes out
 * as Always, through the supplied function or else at the console. The stripper shares no state
 * with the hook.
 */
#include "tools/bash_confirm.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/regex.hpp"

namespace vey {

namespace Bash_confirm {

namespace {

// Asks at the console; end of input is no.
bool ask_console() {
  std::fputs("Allow bash command? [y/N]: ", stderr);
  std::fflush(stderr);
  // An end of input seen earlier would stick to stdin and could fail this read at once; clearing
  // also makes the ferror below speak of this read alone.
  std::clearerr(stdin);
  char* line = nullptr;
  std::size_t cap = 0;
  const auto n = ::getline(&line, &cap, stdin);
  const bool failed = n < 0 && std::ferror(stdin);
  const bool yes = n > 0 && (line[0] == 'y' || line[0] == 'Y');
  // getline may allocate even when it fails, so the buffer is freed before the throw.
  std::free(line);
  if (failed) throw std::runtime_error("Bash_confirm: cannot read standard input");
  return yes;
}

}  // namespace

Hook::tool_call_hook make_hook(std::optional<ask_fn> ask, Types::bash_confirm_config config) {
  return [ask = std::move(ask), config = std::move(config)](const Hook::hook_context& ctx) -> Hook::hook_decision {
    using Types::bash_confirm_policy;
    if (ctx.tool_name != "bash") return Hook::hook_decision::Allow{};
    auto written = ctx.arguments.write();
    const std::string args_text = written ? std::move(*written) : ctx.arguments.write_indented();
    const Json* command = ctx.arguments.find("command");
    const std::string command_text = command && command->is_string() ? command->as_string() : args_text;

    auto decided = config.default_policy;
    // The match is tied to position 0, where the JSON text has its opening brace, so a bare
    // command name as pattern does not match.
    for (const auto& [pattern, policy] : config.patterns) {
      auto re = Regex::compile(pattern);
      if (!re) continue;
      if (policy != bash_confirm_policy::Pattern && re->matches_at(args_text, 0)) decided = policy;
    }
    if (decided != bash_confirm_policy::Always) return Hook::hook_decision::Allow{};

    bool yes = false;
    if (ask)
      yes = (*ask)(command_text);
    else if (ctx.interactive)
      yes = ask_console();
    if (yes) return Hook::hook_decision::Allow{};
    return Hook::hook_decision::Block{"User denied bash command"};
  };
}

}  // namespace Bash_confirm

namespace Cli_util {

std::string strip_ansi_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const char next = text[i + 1];
    if (next == '[') {
      // For ESC "[31mred", i goes from 0 to 2, past the '[' (91) that would itself pass as a final
      // byte, stops at 'm' and ends at 5, on the 'r'.
      i += 2;
      while (i < text.size() && !(text[i] >= 64 && text[i] <= 126)) ++i;
      if (i < text.size()) ++i;
    } else if (next == 'O') {
      // May step past the end of the text; the loop test still ends the scan.
      i += 3;
    } else {
      i += 2;
    }
  }
  return out;
}

}  // namespace Cli_util

}  // namespace vey
