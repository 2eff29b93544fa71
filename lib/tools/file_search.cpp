// The tree walks of find and grep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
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

// What an entry of a directory is, by its own status (a link described by
// itself): unknown when that cannot be read.
enum class kind { directory, link, other, unknown };

kind kind_of(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return kind::unknown;
  if (S_ISDIR(st.st_mode)) return kind::directory;
  return S_ISLNK(st.st_mode) ? kind::link : kind::other;
}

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

// Directories this deep and deeper are listed whole when opened and let go
// of, so that a deep tree does not hold a descriptor per level.
constexpr std::size_t kHeldLevels = 64;

// A directory on a walk: its path and, while held, the stream listing it;
// past the held levels, its entries as listed when it was opened.
struct level {
  std::string path;
  std::unique_ptr<File_io::Dir> stream;
  std::vector<std::pair<std::string, kind>> listed;
  std::size_t next = 0;

  int fd() const { return stream ? stream->fd() : -1; }
  std::optional<std::pair<std::string, kind>> next_entry() {
    if (!stream) return next < listed.size() ? std::optional(std::move(listed[next++])) : std::nullopt;
    auto name = stream->next();
    if (!name) return std::nullopt;
    kind type = kind_of(stream->fd(), *name);
    return std::pair{std::move(*name), type};
  }
};

// The directory `name`, at `path`, of the directory open at `dir_fd`; by its
// path when that is -1 (a path that is canonical while nothing changes: the
// walk enters no link). Neither follows a link. A path the system cannot
// name (PATH_MAX bytes or more) is refused, at any depth: ENAMETOOLONG.
std::expected<File_io::Fd, int> open_subdirectory(int dir_fd, const std::string& name, const std::string& path) {
  if (path.size() >= PATH_MAX) return std::unexpected(ENAMETOOLONG);
  return dir_fd >= 0 ? File_io::open_directory_in(dir_fd, name, true) : File_io::open_directory(path, true);
}

// Walks the tree below the directory at the canonical path `root`, depth
// first, entries in the order the system lists them, with a stack of its own
// (a deep tree costs heap, not the thread's stack). Each directory opens
// inside the one above while that is held, else by its path, following no
// link, so a directory swapped for a link while the walk runs is never
// entered. visit(dir_fd, name, kind, path) sees every entry (dir_fd: its
// directory's descriptor, or -1 when not held) and answers whether to enter
// it, for a directory; failed(path, errno) hears of a directory that could
// not be opened or read.
template <class Visit, class Failed>
void walk_tree(const std::string& root, const Cancellation::token& token, Visit visit, Failed failed) {
  std::vector<level> stack;
  const auto enter = [&](std::string path, std::expected<File_io::Fd, int> directory) {
    if (!directory) return failed(path, directory.error());
    auto stream = std::make_unique<File_io::Dir>(std::move(*directory));
    if (!stream->is_open()) return failed(path, errno);
    level l{std::move(path), nullptr, {}, 0};
    if (stack.size() < kHeldLevels) {
      l.stream = std::move(stream);
    } else {
      while (auto name = stream->next()) {
        kind type = kind_of(stream->fd(), *name);
        l.listed.emplace_back(std::move(*name), type);
      }
    }
    stack.push_back(std::move(l));
  };
  enter(root, File_io::open_directory(root, true));
  while (!stack.empty()) {
    auto entry = stack.back().next_entry();
    if (!entry) {
      stack.pop_back();
      continue;
    }
    Cancellation::check_cancel(token);
    const int dir_fd = stack.back().fd();
    std::string full = join(stack.back().path, entry->first);
    if (visit(dir_fd, entry->first, entry->second, full)) {
      auto directory = open_subdirectory(dir_fd, entry->first, full);
      enter(std::move(full), std::move(directory));
    }
  }
}

struct Grep {
  const Workspace::t& workspace;
  const Regex& pattern;
  const Regex& glob;
  const Cancellation::token& token;
  std::vector<std::string> entries;

  // Searches the tree below the directory at `root`.
  void search(const std::string& root) {
    walk_tree(
        root, token,
        [&](int dir_fd, const std::string& name, kind type, const std::string& full) {
          if (is_skipped(name)) return false;
          if (type == kind::directory) return may_enter(workspace, full);
          if (glob.matches_at(name, 0)) search_file(dir_fd, name, full, type == kind::link);
          return false;
        },
        [](const std::string& dir, int err) {
          Log::warn(fmt::format("find/grep: failed to read dir: {}", File_io::failure_text(dir, err)));
        });
  }

  void search_file(int dir_fd, const std::string& name, const std::string& full, bool is_link) {
    // A link may lead out of the workspace: its target is admitted first,
    // then opened by its canonical path. Any other entry is opened in the
    // directory held open, or by its path past the held levels.
    auto admitted = Workspace::admit(workspace, full);
    if (!admitted) {
      Log::debug(fmt::format("grep: skipping {}: {}", full, error_text(admitted.error())));
      return;
    }
    auto fd = is_link       ? File_io::open_regular_checked(Workspace::to_string(*admitted))
              : dir_fd >= 0 ? File_io::open_regular_in(dir_fd, name, full)
                            : File_io::open_regular_checked(full);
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
    walk_tree(
        *admitted, token,
        [&](int, const std::string& name, kind type, const std::string& full) {
          const bool is_dir = type == kind::directory;
          if (is_dir && is_skipped(name)) return false;
          if (compiled.search(name)) results.push_back(full);
          return is_dir && may_enter(workspace, full);
        },
        // A directory that cannot be read adds nothing; one too deep to name
        // cuts the tree short, which is told.
        [](const std::string& dir, int err) {
          if (err == ENAMETOOLONG)
            Log::warn(fmt::format("find/grep: failed to read dir: {}", File_io::system_text(dir, err)));
        });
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
  grep.search(*admitted);
  std::sort(grep.entries.begin(), grep.entries.end(), std::greater<>());
  return H::Success{Json(Json::Array(std::make_move_iterator(grep.entries.begin()),
                                     std::make_move_iterator(grep.entries.end())))};
}

}  // namespace vey::Builtin_tools
