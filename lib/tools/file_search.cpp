// The tree walks of find and grep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Directories this deep and deeper are listed whole when opened, so that a
// deep tree does not hold a descriptor per level: the walk keeps the
// descriptor of the level it is in, and of every kAnchorSpacing-th level.
constexpr std::size_t kHeldLevels = 64;
constexpr std::size_t kAnchorSpacing = 256;

// A directory's device and inode, by which it is known again.
struct identity {
  dev_t device;
  ino_t inode;
  bool operator==(const identity&) const = default;
};

std::optional<identity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity{st.st_dev, st.st_ino};
}

// A directory on a walk: its path, its identity and, while held, the stream
// listing it; past the held levels, its entries as listed when it was
// opened, and its descriptor while the walk needs it.
struct level {
  std::string path;
  identity id;
  std::unique_ptr<File_io::Dir> stream;
  File_io::Fd fd{-1};
  std::vector<std::pair<std::string, kind>> listed;
  std::size_t next = 0;

  int dir_fd() const { return stream ? stream->fd() : fd.get(); }
  std::string_view name() const { return std::string_view(path).substr(path.rfind('/') + 1); }
  std::optional<std::pair<std::string, kind>> next_entry() {
    if (!stream) return next < listed.size() ? std::optional(std::move(listed[next++])) : std::nullopt;
    auto name = stream->next();
    if (!name) return std::nullopt;
    kind type = kind_of(stream->fd(), *name);
    return std::pair{std::move(*name), type};
  }
};

// Whether the level at `depth` (the walk's root at 0) keeps its descriptor
// while the walk is below it.
bool keeps_descriptor(std::size_t depth) { return depth < kHeldLevels || depth % kAnchorSpacing == 0; }

// The directory `name`, at `path`, of the directory open at `dir_fd`,
// following no link. A path the system cannot name (PATH_MAX bytes or more)
// is refused, at any depth: ENAMETOOLONG.
std::expected<File_io::Fd, int> open_subdirectory(int dir_fd, const std::string& name, const std::string& path) {
  if (path.size() >= PATH_MAX) return std::unexpected(ENAMETOOLONG);
  return File_io::open_directory_in(dir_fd, name, true);
}

// The levels from a walk's root down to the directory it is in, each known
// by its identity. A level the walk climbs back to whose descriptor was let
// go is opened again, never by a ".." that is not its own: the parent of
// the level just left when that is still the same directory, else by names
// from the nearest level above that holds its descriptor (fewer than
// kAnchorSpacing of them), each the directory it was. One moved or replaced
// meanwhile cannot be opened again, and what is left of it is not walked.
class Levels {
 public:
  bool empty() const { return stack_.empty(); }
  level& top() { return stack_.back(); }

  // Enters the directory at `path`, opened as `directory`: 0, or the errno
  // with which it could not be opened or listed.
  int enter(std::string path, std::expected<File_io::Fd, int> directory) {
    if (!directory) return directory.error();
    File_io::Fd fd = std::move(*directory);
    auto id = identity_of(fd.get());
    if (!id) return errno;
    level l{std::move(path), *id, nullptr, File_io::Fd(-1), {}, 0};
    if (stack_.size() < kHeldLevels) {
      l.stream = std::make_unique<File_io::Dir>(std::move(fd));
      if (!l.stream->is_open()) return errno;
    } else {
      const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return errno;
      File_io::Dir listing{File_io::Fd(copy)};
      if (!listing.is_open()) return errno;
      while (auto name = listing.next()) {
        kind type = kind_of(listing.fd(), *name);
        l.listed.emplace_back(std::move(*name), type);
      }
      l.fd = std::move(fd);
    }
    if (!stack_.empty() && !keeps_descriptor(stack_.size() - 1)) stack_.back().fd = File_io::Fd(-1);
    stack_.push_back(std::move(l));
    return 0;
  }

  // Leaves the level the walk is in for the one above, opened again where
  // needed; failed(path, errno) hears of each level that cannot be, which is
  // left too.
  template <class Failed>
  void leave(Failed& failed) {
    level below = std::move(stack_.back());
    stack_.pop_back();
    while (!stack_.empty() && stack_.back().dir_fd() < 0) {
      auto reopened = reopen(stack_.size() - 1, below.dir_fd());
      if (reopened) {
        stack_.back().fd = std::move(*reopened);
        return;
      }
      failed(stack_.back().path, reopened.error());
      below = std::move(stack_.back());  // holds no descriptor
      stack_.pop_back();
    }
  }

 private:
  // The level at `depth`, opened again (O_PATH): through ".." of the level
  // below it (open at `below_fd`, or -1), or by names from the nearest level
  // above holding its descriptor; ENOENT where a directory found is not the
  // one that was walked.
  std::expected<File_io::Fd, int> reopen(std::size_t depth, int below_fd) {
    const level& wanted = stack_[depth];
    if (below_fd >= 0) {
      File_io::Fd parent(::openat(below_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (parent.get() >= 0 && identity_of(parent.get()) == wanted.id) return parent;
    }
    std::size_t from = depth;
    while (stack_[from - 1].dir_fd() < 0) --from;
    File_io::Fd at(-1);
    for (; from <= depth; ++from) {
      auto next = File_io::open_directory_in(at.get() >= 0 ? at.get() : stack_[from - 1].dir_fd(),
                                             stack_[from].name(), false);
      if (!next) return std::unexpected(next.error());
      if (identity_of(next->get()) != stack_[from].id) return std::unexpected(ENOENT);
      at = std::move(*next);
    }
    return at;
  }

  std::vector<level> stack_;
};

// Shown each directory a walk enters, for tests.
std::atomic<void (*)(const std::string&)> entered_observer{nullptr};

// Walks the tree below the directory at the canonical path `root`, depth
// first, entries in the order the system lists them, with a stack of its own
// (a deep tree costs heap, not the thread's stack). Each directory opens
// inside the one above, following no link, so a directory swapped for a
// link while the walk runs is never entered. visit(dir_fd, name, kind, path)
// sees every entry (dir_fd: its directory's descriptor) and answers whether
// to enter it, for a directory; failed(path, errno) hears of a directory
// that could not be opened, read or opened again.
template <class Visit, class Failed>
void walk_tree(const std::string& root, const Cancellation::token& token, Visit visit, Failed failed) {
  Levels levels;
  if (int err = levels.enter(root, File_io::open_directory(root, true)); err != 0) return failed(root, err);
  while (!levels.empty()) {
    auto entry = levels.top().next_entry();
    if (!entry) {
      levels.leave(failed);
      continue;
    }
    Cancellation::check_cancel(token);
    const int dir_fd = levels.top().dir_fd();
    std::string full = join(levels.top().path, entry->first);
    if (visit(dir_fd, entry->first, entry->second, full)) {
      auto directory = open_subdirectory(dir_fd, entry->first, full);
      if (int err = levels.enter(full, std::move(directory)); err != 0) failed(full, err);
      else if (auto observe = entered_observer.load()) observe(full);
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
    // directory held open, following no link, as it was found.
    auto admitted = is_link ? Workspace::admit(workspace, full) : Workspace::admit_found(workspace, full);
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

void observe_entered_directories_for_tests(void (*observe)(const std::string& path)) {
  entered_observer.store(observe);
}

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
