// The tree walks of find and grep.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The directory part of `full`, the path of its entry `name` (join's inverse).
std::string_view directory_of(std::string_view full, std::string_view name) {
  const std::string_view dir = full.substr(0, full.size() - name.size() - 1);
  return dir.empty() ? std::string_view("/") : dir;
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
  std::optional<std::string> peeked;  // read from the stream, not yet walked

  int dir_fd() const { return stream ? stream->fd() : fd.get(); }
  std::string_view name() const { return std::string_view(path).substr(path.rfind('/') + 1); }
  bool has_more() {
    if (!stream) return next < listed.size();
    if (!peeked) peeked = stream->next();
    return peeked.has_value();
  }
  std::optional<std::pair<std::string, kind>> next_entry() {
    if (!stream) return next < listed.size() ? std::optional(std::move(listed[next++])) : std::nullopt;
    if (!has_more()) return std::nullopt;
    std::string name = std::move(*peeked);
    peeked.reset();
    kind type = kind_of(stream->fd(), name);
    return std::pair{std::move(name), type};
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

// The way the walks begin to check levels (tests), whether openat2 has
// answered that it is missing, and the levels checked (tests).
std::atomic<Level_check> first_check{Level_check::resolve_beneath};
std::atomic<bool> no_openat2{false};
std::atomic<std::size_t> levels_checked{0};

// The directory at `relative` (names joined by "/") below the directory
// `root_fd`, resolved by the kernel in one call that follows no link and
// never leaves `root_fd` (O_PATH). ENOSYS or EPERM where the call is missing
// or filtered.
std::expected<File_io::Fd, int> open_beneath(int root_fd, const std::string& relative) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
    if (fd >= 0) return File_io::Fd(fd);
    // EAGAIN: a rename raced the look-up; the kernel asks for another try.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    return std::unexpected(errno);
  }
}

// The kernel's own path of the file open at `fd`, as /proc tells it; none
// where it does not (no /proc, a path longer than PATH_MAX).
std::optional<std::string> kernel_path(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || n > PATH_MAX) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The levels from a walk's root down to the directory it is in, each known
// by its identity. A level the walk climbs back to with entries left to walk
// is walked further only while it is found from the root by the names the
// walk came by, following no link, as the directory that was walked: the
// kernel resolves the names beneath the root's descriptor (openat2); where
// that call is missing or filtered, the level's descriptor (held, or opened
// again through ".." of a level below or by names from the nearest held
// level above, each the directory it was) must have the path that the
// kernel gives for the root's descriptor joined with the names; where /proc
// does not tell, the names are looked up one by one from the root. A level
// not so found is reported (ENOENT, whatever stands at its names instead)
// and what is left of it is not walked. A level with nothing left is left
// without a look-up.
class Levels {
 public:
  Levels() {
    way_ = first_check.load();
    if (way_ == Level_check::resolve_beneath && no_openat2.load()) way_ = Level_check::kernel_path;
  }

  bool empty() const { return stack_.empty(); }
  level& top() { return stack_.back(); }

  // Enters the directory at `path`, opened as `directory`: 0, or the errno
  // with which it could not be opened or listed.
  int enter(std::string path, std::expected<File_io::Fd, int> directory) {
    if (!directory) return directory.error();
    File_io::Fd fd = std::move(*directory);
    auto id = identity_of(fd.get());
    if (!id) return errno;
    level l{std::move(path), *id, nullptr, File_io::Fd(-1), {}, 0, std::nullopt};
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

  // Leaves the level the walk is in for the nearest one above with entries
  // left, checked as the class says; failed(path, errno) hears of each level
  // that is not found so, which is left too.
  template <class Failed>
  void leave(Failed& failed) {
    std::optional<level> below;  // the deepest level left that holds a descriptor
    std::size_t below_depth = 0;
    const auto pop = [&] {
      level l = std::move(stack_.back());
      stack_.pop_back();
      if (l.dir_fd() >= 0) {
        below = std::move(l);
        below_depth = stack_.size();
      }
    };
    pop();
    while (stack_.size() > 1) {
      if (!stack_.back().has_more()) {
        pop();
        continue;
      }
      const int err = check(below ? below->dir_fd() : -1, below_depth);
      if (err == 0) return;
      failed(stack_.back().path, err);
      pop();
    }
  }

 private:
  int root_fd() const { return stack_.front().dir_fd(); }

  // The names from the root to the level at `depth`, joined by "/".
  std::string relative(std::size_t depth) const {
    const std::string& root = stack_.front().path;
    return stack_[depth].path.substr(root.size() + (root.ends_with('/') ? 0 : 1));
  }

  // Checks the top level, found again from the root by its names, and gives
  // it a descriptor if it has none; `below_fd` (or -1) is open on a level
  // left below it, at `below_depth`. 0, or the errno it is reported with:
  // ENOENT where it is not found as the directory walked, whatever stands
  // at its names instead.
  int check(int below_fd, std::size_t below_depth) {
    const int err = find_again(below_fd, below_depth);
    return err == ENOTDIR || err == ELOOP || err == EXDEV ? ENOENT : err;
  }

  int find_again(int below_fd, std::size_t below_depth) {
    const std::size_t depth = stack_.size() - 1;
    level& wanted = stack_.back();
    levels_checked.fetch_add(1, std::memory_order_relaxed);
    if (way_ == Level_check::resolve_beneath) {
      auto found = open_beneath(root_fd(), relative(depth));
      if (found || (found.error() != ENOSYS && found.error() != EPERM)) {
        if (!found) return found.error();
        if (identity_of(found->get()) != wanted.id) return ENOENT;
        if (wanted.dir_fd() < 0) wanted.fd = std::move(*found);
        return 0;
      }
      if (found.error() == ENOSYS) no_openat2.store(true);
      way_ = Level_check::kernel_path;
    }
    if (way_ == Level_check::kernel_path) {
      if (wanted.dir_fd() < 0) {
        auto reopened = reopen(depth, below_fd, below_depth);
        if (!reopened) return reopened.error();
        wanted.fd = std::move(*reopened);
      }
      const auto root = kernel_path(root_fd());
      if (!root) way_ = Level_check::each_name;
      if (const auto path = root ? kernel_path(wanted.dir_fd()) : std::nullopt)
        return *path == (*root == "/" ? "/" : *root + "/") + relative(depth) ? 0 : ENOENT;
    }
    auto found = open_names(1, depth);
    if (!found) return found.error();
    if (wanted.dir_fd() < 0) wanted.fd = std::move(*found);
    return 0;
  }

  // The level at `depth`, opened again (O_PATH) as the directory it was:
  // through ".." from the level open at `below_fd` (at `below_depth`), else
  // by names from the nearest level above holding its descriptor (fewer than
  // kAnchorSpacing of them).
  std::expected<File_io::Fd, int> reopen(std::size_t depth, int below_fd, std::size_t below_depth) {
    if (below_fd >= 0) {
      File_io::Fd at(::openat(below_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      for (std::size_t d = below_depth - 1; at.get() >= 0 && d > depth; --d)
        at = File_io::Fd(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (at.get() >= 0 && identity_of(at.get()) == stack_[depth].id) return at;
    }
    std::size_t from = depth;
    while (stack_[from - 1].dir_fd() < 0) --from;
    return open_names(from, depth);
  }

  // The level at `depth` opened (O_PATH) by the names of the levels
  // from..depth, one at a time from level from - 1 (which holds its
  // descriptor), following no link: ENOENT unless it is the directory that
  // was walked there.
  std::expected<File_io::Fd, int> open_names(std::size_t from, std::size_t depth) {
    File_io::Fd at(-1);
    for (; from <= depth; ++from) {
      auto next = File_io::open_directory_in(at.get() >= 0 ? at.get() : stack_[from - 1].dir_fd(),
                                             stack_[from].name(), false);
      if (!next) return std::unexpected(next.error());
      at = std::move(*next);
    }
    if (identity_of(at.get()) != stack_[depth].id) return std::unexpected(ENOENT);
    return at;
  }

  std::vector<level> stack_;
  Level_check way_;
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
    // A link may lead out of the workspace: it is admitted from the
    // directory held open, by its name as read, its target resolved from
    // there, and then opened by its canonical path. Any other entry is opened
    // in the directory held open, following no link, as it was found.
    auto admitted = is_link ? Workspace::admit_link(workspace, dir_fd, directory_of(full, name), name)
                            : Workspace::admit_found(workspace, full);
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

void check_levels_first_by_for_tests(Level_check way) { first_check.store(way); }

std::size_t levels_checked_for_tests() { return levels_checked.load(std::memory_order_relaxed); }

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
