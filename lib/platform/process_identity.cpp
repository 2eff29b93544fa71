#include "platform/process_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

namespace vey::Process_identity {

namespace {

std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

std::string link_target(const char* path) {
  char buffer[256];
  const ssize_t n = ::readlink(path, buffer, sizeof buffer);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

struct stat_line {
  bool exists = false;  // false only when no process has the pid
  char state = '?';
  std::string start_time;
};

// State (field 3) and start time (field 22) of /proc/<pid>/stat. The command
// name (field 2) is in parentheses and may hold blanks and parentheses
// itself, so the fields are counted after its last ')'.
stat_line read_stat(std::int64_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno != ENOENT && errno != ESRCH, '?', ""};
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {true, '?', ""};
  std::istringstream fields(text.substr(close + 1));
  stat_line line{true, '?', ""};
  std::string field;
  for (int number = 3; fields >> field && number <= 22; ++number) {
    if (number == 3) line.state = field.empty() ? '?' : field[0];
    if (number == 22) line.start_time = field;
  }
  return line;
}

}  // namespace

const identity& self() {
  static const identity me = [] {
    const std::int64_t pid = ::getpid();
    return identity{.boot_id = first_line("/proc/sys/kernel/random/boot_id"),
                    .pid_namespace = link_target("/proc/self/ns/pid"),
                    .pid = pid,
                    .start_time = read_stat(pid).start_time};
  }();
  return me;
}

identity of_pid(std::int64_t pid) {
  identity found = self();
  found.pid = pid;
  const auto line = read_stat(pid);
  found.start_time = line.exists && line.state != 'Z' && line.state != 'X' ? line.start_time : "";
  return found;
}

liveness check(const identity& process) {
  const identity& me = self();
  if (me.boot_id.empty() || me.pid_namespace.empty() || process.boot_id != me.boot_id ||
      process.pid_namespace != me.pid_namespace || process.pid <= 0 || process.start_time.empty())
    return liveness::Unknown;
  const auto line = read_stat(process.pid);
  if (!line.exists) return liveness::Gone;
  if (line.start_time.empty()) return liveness::Unknown;
  // A process that has exited but is not reaped yet runs no more.
  if (line.start_time != process.start_time || line.state == 'Z' || line.state == 'X') return liveness::Gone;
  return liveness::Alive;
}

}  // namespace vey::Process_identity
