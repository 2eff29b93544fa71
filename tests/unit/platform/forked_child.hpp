// For tests of what a child made by fork() sees: run a body there and read
// what it wrote.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vey::test {

// Reads the pipe end `fd` to its end, closes it and waits for `pid`: what
// was written, and the child's status.
inline std::pair<std::string, int> read_and_wait(int fd, pid_t pid) {
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {said, status};
}

// Runs `body` in a child process and answers what it wrote to its end of a
// pipe once it has finished; none when it wrote nothing.
inline std::optional<std::string> child_says(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string said = body();
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  auto [said, status] = read_and_wait(out[0], pid);
  if (said.empty()) return std::nullopt;
  return said;
}

}  // namespace vey::test
