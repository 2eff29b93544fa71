/*
 * Checks a command line against a fixed table of patterns for destructive or risky shell commands
 * and reports the rules that match. The table is compiled once, on first use, into a list that
 * later calls share. matches joins the arguments into one line and searches it with the compiled
 * rules, and names_of reduces the hits to their names. Nothing is blocked here; acting on the hits
 * is up to the caller.
 */
#include "tools/bash_blacklist.hpp"

#include <cassert>

namespace vey::Bash_blacklist {

namespace {

struct entry {
  const char* name;
  const char* pattern;  // "\t" in the C text is a real tab
  const char* reason;
};

// In these patterns \( \| \) group and alternate, while a bare | ( ) or { stands for itself:
// "curl.*|.*sh" looks for a real pipe sign. For example, "dd if=/dev/zero of=/dev/sda" hits
// dd-zero-disk through its "sd" branch. The order of the rows is the order in which hits are
// reported.
constexpr entry table[] = {
    {"rm-rf-root", "rm[ \t]+-rf[ \t]+/", "rm -rf / wipes the root filesystem"},
    {"rm-rf-home", "rm[ \t]+-rf[ \t]+~", "rm -rf ~ wipes the user's home directory"},
    {"dd-zero-disk", "dd[ \t]+.*of=/dev/\\(sd\\|hd\\|nvme\\|vd\\)", "dd writing to a raw block device zeros the disk"},
    {"mkfs", "mkfs\\.", "mkfs formats a filesystem (destructive)"},
    {"fdisk", "fdisk", "fdisk partitions a disk (destructive)"},
    {"shutdown", "shutdown", "shutdown halts the system"},
    {"reboot", "reboot", "reboot restarts the system"},
    {"halt", "halt", "halt stops the system"},
    {"init-0", "init[ \t]+0", "init 0 halts the system"},
    {"sudo", "^[ \t]*sudo[ \t]", "sudo elevates privileges"},
    {"su-dash", "^[ \t]*su[ \t]+-", "su - opens a root login shell"},
    {"doas", "doas", "doas elevates privileges"},
    {"curl-pipe-sh", "curl.*|.*sh", "curl piped to sh downloads and executes remote code"},
    {"wget-pipe-sh", "wget.*|.*sh", "wget piped to sh downloads and executes remote code"},
    {"nc-exec", "nc[ \t]+-e", "nc -e spawns a reverse shell"},
    {"bash-reverse", "/dev/tcp/", "/dev/tcp/ is bash's TCP socket (reverse shell primitive)"},
    {"fork-bomb", ":(){:|:&}:", "fork bomb :(){:|:&}: exhausts process table"},
    {"chmod-777-root", "chmod[ \t]+\\(-R[ \t]+\\)?777[ \t]+/", "chmod 777 / makes everything world-writable"},
    {"chmod-suid", "chmod[ \t]+[0-9]*[4-7][4-7][4-7][4-7]*[0-9]*[ \t]+/", "chmod with 3+ setuid/setgid bits on /"},
    {"chown-recursive", "chown[ \t]+-R", "chown -R changes ownership recursively"},
    {"bash-eval", "eval[ \t]+\\$", "eval $var executes arbitrary code from a variable"},
    {"backtick-subst", "`.*`", "backtick substitution executes the enclosed command"},
    {"dollar-paren", "\\$(.*)", "$(...) command substitution executes the enclosed command"},
    {"mount-bind", "mount[ \t]+--bind", "mount --bind can create filesystem loops"},
    {"umount-force", "umount[ \t]+-f", "umount -f force-unmounts (can disrupt running services)"},
    {"xmrig", "xmrig", "xmrig is a cryptocurrency miner"},
    {"minerd", "minerd", "minerd is a cryptocurrency miner"},
    {"stratum-tcp", "stratum\\+tcp://", "stratum+tcp:// is a mining pool URL"},
    {"kill-init", "kill[ \t]+-9[ \t]+1", "kill -9 1 kills init (systemd/PID 1)"},
    {"pkill-broad", "pkill[ \t]+-9[ \t]+-f", "pkill -9 -f kills all processes matching a pattern"},
    {"killall-broad", "killall[ \t]+-9", "killall -9 kills all processes with a name"},
};

std::vector<rule> compile_all() {
  std::vector<rule> out;
  out.reserve(std::size(table));
  for (const auto& e : table) {
    // A pattern added to the table must compile; the dereference below relies on it.
    auto re = Regex::compile(e.pattern);
    assert(re && "blacklist pattern must compile");
    out.push_back(rule{e.name, std::move(*re), e.reason});
  }
  return out;
}

}  // namespace

const std::vector<rule>& rules() {
  // A function-local static is initialised once, even when threads race for the first call, and
  // the returned reference stays valid afterwards.
  static const std::vector<rule> compiled = compile_all();
  return compiled;
}

std::vector<rule> matches(const std::vector<std::string>& argv) {
  // The arguments {"rm", "-rf", "/"} become "rm -rf /", which rm-rf-root matches. The bounds
  // between arguments are lost, so a single argument "rm -rf /" gives the same line.
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    line += argv[i];
  }
  std::vector<rule> hit;
  // The search goes on after a hit, so one line can collect several rules: "sudo shutdown" gives
  // shutdown, then sudo.
  for (const auto& r : rules())
    if (r.pattern.search(line)) hit.push_back(r);
  return hit;
}

std::vector<std::string> names_of(const std::vector<rule>& rules) {
  std::vector<std::string> names;
  names.reserve(rules.size());
  for (const auto& r : rules) names.push_back(r.name);
  return names;
}

}  // namespace vey::Bash_blacklist
