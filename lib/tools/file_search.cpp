// The tree walks of find and grep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "tools/file_io.hpp"
#include "tools/file_tools.hpp"
#include "tools/tool_input.hpp"

namespace vey::Builtin_tools {
namespace {

using H = Types::handler_result;
using E = Types::error_category;

H empty_pattern() { return File_io::error(E::Invalid_input{"Empty pattern"}, "Pattern is required"); }

bool is_skipped(std::string_view name) {
  return std::find(std::begin(kSkippedNames), std::end(kSkippedNames), name) != std::end(kSkippedNames);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string full = dir;
  if (full.empty() || full.back() != '/') full += '/';
  full.append(name);
  return full;
}

// The status of `name` in the directory `dir_fd`, a link described by
// itself; none when it cannot be read.
std::optional<struct stat> entry_status(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool is_directory(const std::optional<struct stat>& st) { return st && S_ISDIR(st->st_mode); }

// `path` relative to `root` when it lies below it, else unchanged.
std::string relative_to(const std::string& root, const std::string& path) {
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  if (path.size() > prefix.size() && path.starts_with(prefix)) return path.substr(prefix.size());
  return path;
}

Regex glob_regex(std::string_view pattern) {
  std::string re;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "**") {
      re += ".*";
      ++i;
    } else if (pattern[i] == '*') {
      re += "[^/]*";
    } else {
      re += Regex::quote(pattern.substr(i, 1));
    }
  }
  auto compiled = Regex::compile(re);
  if (!compiled) throw std::runtime_error(compiled.error());
  return *compiled;
}

// Whether a walk may enter a directory: not one under a sensitive prefix of
// the workspace (its names are as private as its files).
bool may_enter(const Workspace::t& workspace, const std::string& dir) {
  return !Workspace::hits_sensitive_prefix(workspace.policy, dir);
}

// The walk opens each directory inside the one it holds open, following no
// link, so a directory swapped for a link while it runs is never entered.
void walk(const Workspace::t& workspace, const Regex& pattern, const std::string& dir, File_io::Dir& d,
          std::vector<std::string>& results, const Cancellation::token& token) {
  if (!d.is_open()) return;
  while (auto name = d.next()) {
    Cancellation::check_cancel(token);
    const std::string full = join(dir, *name);
    const bool is_dir = is_directory(entry_status(d.fd(), *name));
    if (is_dir && is_skipped(*name)) continue;
    if (pattern.search(*name)) results.push_back(full);
    if (!is_dir || !may_enter(workspace, full)) continue;
    auto sub = File_io::open_directory_in(d.fd(), *name, true);
    if (!sub) continue;
    File_io::Dir inner(std::move(*sub));
    walk(workspace, pattern, full, inner, results, token);
  }
}

struct Grep {
  const Workspace::t& workspace;
  const Regex& pattern;
  const Regex& glob;
  const Cancellation::token& token;
  std::vector<std::string> entries;

  // Searches the directory `dir` as opened (or not) by `directory`.
  void search(const std::string& dir, std::expected<File_io::Fd, int> directory) {
    if (!directory) {
      Log::warn(fmt::format("find/grep: failed to read dir: {}", File_io::failure_text(dir, directory.error())));
      return;
    }
    File_io::Dir d(std::move(*directory));
    if (!d.is_open()) {
      Log::warn(fmt::format("find/grep: failed to read dir: {}", File_io::system_text(dir, errno)));
      return;
    }
    while (auto name = d.next()) {
      Cancellation::check_cancel(token);
      if (is_skipped(*name)) continue;
      const std::string full = join(dir, *name);
      const auto st = entry_status(d.fd(), *name);
      if (is_directory(st)) {
        if (may_enter(workspace, full)) search(full, File_io::open_directory_in(d.fd(), *name, true));
      } else if (glob.matches_at(*name, 0)) {
        search_file(d.fd(), *name, full, st && S_ISLNK(st->st_mode));
      }
    }
  }

  void search_file(int dir_fd, const std::string& name, const std::string& full, bool is_link) {
    // A link may lead out of the workspace: its target is admitted first,
    // then opened by its canonical path. Any other entry is opened in the
    // directory held open.
    auto admitted = Workspace::admit(workspace, full);
    if (!admitted) {
      Log::debug(fmt::format("grep: skipping {}: {}", full, error_text(admitted.error())));
      return;
    }
    auto fd = is_link ? File_io::open_regular_checked(Workspace::to_string(*admitted))
                      : File_io::open_regular_in(dir_fd, name, full);
    if (!fd) {
      Log::warn(fmt::format("grep: failed to read file: {}", fd.error()));
      return;
    }
    const std::string shown = relative_to(Workspace::root(workspace), full);
    std::string pending;
    int line_number = 0;
    const auto take_line = [&](std::string_view line) {
      ++line_number;
      if (pattern.matches_at(line, 0)) entries.push_back(fmt::format("{}:{}:{}", shown, line_number, line));
    };
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Log::warn(fmt::format("grep: failed to read file: {}", File_io::system_text(full, errno)));
        return;
      }
      if (n == 0) break;
      // Only the new bytes can end the pending line.
      const std::size_t scan_from = pending.size();
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl = pending.find('\n', scan_from); nl != std::string::npos; nl = pending.find('\n', start)) {
        take_line(std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      Cancellation::check_cancel(token);
    }
    if (!pending.empty()) take_line(pending);
  }
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) { return glob_regex(pattern).search(name); }

H find_files(const Workspace::t& workspace, const Json& input, const Cancellation::token& token) {
  const std::string pattern = Input::string_or(input, "pattern", "");
  const std::string path = Input::string_or(input, "path", ".");
  if (pattern.empty()) return empty_pattern();
  auto admitted = File_io::admit(workspace, path);
  if (!admitted) return admitted.error();
  std::vector<std::string> results;
  try {
    const Regex compiled = glob_regex(pattern);
    auto directory = File_io::open_directory(*admitted, true);
    if (directory) {
      File_io::Dir d(std::move(*directory));
      walk(workspace, compiled, *admitted, d, results, token);
    }
  } catch (const std::runtime_error& e) {
    return File_io::error(E::Internal{e.what()}, "find failed");
  }
  std::sort(results.begin(), results.end());
  Json paths = Json::array();
  for (const std::string& full : results) paths.push_back(Json(relative_to(Workspace::root(workspace), full)));
  return H::Success{std::move(paths)};
}

H grep_files(const Workspace::t& workspace, const Json& input, const Cancellation::token& token) {
  const std::string pattern_text = Input::string_or(input, "pattern", "");
  const std::string path = Input::string_or(input, "path", ".");
  const std::string glob_text = Input::string_or(input, "glob", "*");
  (void)Input::int_opt(input, "context_lines");  // read for its type, not applied
  if (pattern_text.empty()) return empty_pattern();
  auto admitted = File_io::admit(workspace, path);
  if (!admitted) return admitted.error();
  auto pattern = Regex::compile(pattern_text);
  if (!pattern) throw std::invalid_argument("Invalid regex pattern");
  std::string glob_re;
  for (char c : glob_text) glob_re += c == '*' ? std::string(".*") : Regex::quote(std::string_view(&c, 1));
  auto glob = Regex::compile(glob_re);
  if (!glob) throw std::invalid_argument("Invalid glob pattern");
  Grep grep{workspace, *pattern, *glob, token, {}};
  grep.search(*admitted, File_io::open_directory(*admitted, true));
  std::sort(grep.entries.begin(), grep.entries.end(), std::greater<>());
  return H::Success{Json(Json::Array(std::make_move_iterator(grep.entries.begin()),
                                     std::make_move_iterator(grep.entries.end())))};
}

}  // namespace vey::Builtin_tools
