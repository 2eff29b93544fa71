#include "core/workspace/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/descriptors.hpp"

namespace vey::Workspace {

namespace {

using E = Types::error_category;

constexpr const char* kSystemPrefixes[] = {"/etc", "/var", "/proc", "/sys", "/dev"};
constexpr const char* kHomeSuffixes[] = {"/.ssh", "/.aws", "/.gnupg"};

bool is_sep(char c) { return c == '/' || c == '\\'; }

const char* env_value(const char* name) { return std::getenv(name); }

std::vector<std::string> split_pieces(std::string_view path) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : path) {
    if (is_sep(c)) {
      pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(std::move(piece));
  return pieces;
}

// Components of the paths handed to the system to resolve, for tests.
std::atomic<std::size_t> components_resolved{0};

void count_components(std::string_view path) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < path.size(); ++i) n += path[i] != '/' && (i == 0 || path[i - 1] == '/');
  components_resolved.fetch_add(n, std::memory_order_relaxed);
}

void count_look_ups(std::size_t n) { components_resolved.fetch_add(n, std::memory_order_relaxed); }

std::optional<std::string> os_realpath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// As the kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinkHops = 40;
// A name longer than this is no entry of any directory.
constexpr std::size_t kMaxNameBytes = NAME_MAX;
// Names a component with a backslash may begin with, looked up one by one
// rather than matched against its directory's listing.
constexpr std::size_t kFewCandidates = 8;

using Descriptor = Descriptors::owned;

E unresolvable(int error) {
  return E::Invalid_input{std::string("path cannot be resolved: ") + std::strerror(error)};
}

// The names of one directory that hold a backslash, sorted; `listed` false
// where the directory cannot be listed (its entries can still be looked up).
struct backslash_names {
  bool listed = false;
  std::vector<std::string> names;
};

// Resolves an absolute path one component at a time, components split at
// "/" alone: existing components (symbolic links included, dangling or not)
// are followed as the kernel would follow them; a missing component is
// appended lexically, as creating it would lay it out, and so is everything
// below it. Every component is looked up while the path so far exists: a
// ".." in a link's target can lead from a missing directory back to existing
// links.
//
// Within a component that holds backslashes, the longest prefix ending at a
// backslash (or the whole) that is an entry of the directory is that entry;
// where none is, the text up to the first backslash is a name (a "." or ".."
// among them is a dot), and the rest is read after it the same way.
//
// Work is linear in the bytes of the path and of the link targets followed:
// each component costs a constant number of calls relative to the directory
// held open (never a walk of the whole path again); a component whose
// prefixes ending at a backslash are a few is resolved by looking them up,
// one with more by matching them in memory against the names holding a
// backslash of the directory, listed at most once per resolution; the text
// is read through views, never copied piece by piece. A directory that
// cannot be listed has all of them looked up, within a budget of look-ups
// linear in the bytes read.
class Resolution {
 public:
  explicit Resolution(std::string_view path) : budget_(4 * path.size() + 4 * kMaxNameBytes) {
    pending_.push_back(path);
  }

  Result<std::string> run() {
    if (auto opened = open_root(); !opened) return std::unexpected(opened.error());
    while (!pending_.empty()) {
      std::string_view& rest = pending_.back();
      if (rest.empty()) {
        pending_.pop_back();
        continue;
      }
      auto length = leading_name(rest);
      if (!length) return std::unexpected(length.error());
      const std::string_view name = rest.substr(0, *length);
      rest.remove_prefix(std::min(rest.size(), *length + 1));  // the name and the separator after it
      if (name.empty() || name == ".") continue;
      auto stepped = name == ".." ? climb() : descend(name);
      if (!stepped) return std::unexpected(stepped.error());
    }
    return resolved_.empty() ? std::string("/") : resolved_;
  }

 private:
  // The directory at `resolved_` (or, where its last component is an
  // existing entry that is no directory, the one holding it) while every
  // component exists; kept unchanged below a missing one.
  Result<void> open_root() {
    hold(Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
    count_look_ups(1);
    if (dir_.get() < 0) return std::unexpected(unresolvable(errno));
    resolved_.clear();
    starts_.clear();
    missing_ = 0;
    at_entry_ = false;
    return {};
  }

  void append(std::string_view name) {
    starts_.push_back(resolved_.size());
    resolved_ += '/';
    resolved_ += name;
  }

  Result<void> climb() {
    if (starts_.empty()) return {};  // ".." of "/" is "/"
    resolved_.resize(starts_.back());
    starts_.pop_back();
    if (missing_ > 0) {
      --missing_;
    } else if (at_entry_) {
      at_entry_ = false;
    } else {
      count_look_ups(1);
      Descriptor parent(::openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (parent.get() < 0) return std::unexpected(unresolvable(errno));
      hold(std::move(parent));
    }
    return {};
  }

  Result<void> descend(std::string_view name) {
    if (missing_ > 0 || at_entry_ || name.size() > kMaxNameBytes) {
      append(name);
      ++missing_;
      return {};
    }
    const std::string text(name);
    struct stat st {};
    count_look_ups(1);
    if (::fstatat(dir_.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      append(name);
      ++missing_;
      return {};
    }
    if (S_ISLNK(st.st_mode)) return follow(text);
    append(name);
    if (!S_ISDIR(st.st_mode)) {
      at_entry_ = true;
      return {};
    }
    count_look_ups(1);
    Descriptor child(::openat(dir_.get(), text.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0) {
      // Gone or replaced since it was looked at: missing from here on.
      ++missing_;
      return {};
    }
    hold(std::move(child));
    return {};
  }

  // Reads the link `name` of the directory held and goes on in its target.
  Result<void> follow(const std::string& name) {
    if (++hops_ > kMaxLinkHops) {
      return std::unexpected(E::Invalid_input{"path contains symbolic links that loop, or nest too deep to follow"});
    }
    std::string target(PATH_MAX, '\0');
    count_look_ups(1);
    const ssize_t n = ::readlinkat(dir_.get(), name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {  // gone since it was looked at
      append(name);
      ++missing_;
      return {};
    }
    target.resize(static_cast<std::size_t>(n));
    budget_ += 4 * target.size();
    if (target.starts_with('/')) {
      if (auto opened = open_root(); !opened) return std::unexpected(opened.error());
    }
    targets_.push_back(std::move(target));
    pending_.push_back(targets_.back());
    return {};
  }

  // The length of the name at the start of `rest`: up to its first "/" or
  // backslash, or longer where a prefix ending at a later backslash of the
  // component (or the whole component) is an entry of the directory held.
  // A few candidates are looked up; more are matched against the names of
  // the directory, listed once, so that a model's "src\\main.c" costs a
  // look-up or two, not a listing of a large directory.
  Result<std::size_t> leading_name(std::string_view rest) {
    const std::size_t first = std::min(rest.find_first_of("/\\"), rest.size());
    if (first == rest.size() || rest[first] == '/' || missing_ > 0 || at_entry_) return first;
    if (held_names_ && held_names_->listed) return longest_listed(held_names_->names, rest, first);
    auto few = candidates(rest, first, kFewCandidates);
    if (few.size() <= kFewCandidates) return longest_probed(rest, few, first, false);
    const backslash_names& listing = names_of_held_directory();
    if (listing.listed) return longest_listed(listing.names, rest, first);
    return longest_probed(rest, candidates(rest, first, kMaxNameBytes), first, true);
  }

  // The lengths of the names that the component at the start of `rest` may
  // begin with, longest first: each prefix ending at a backslash after the
  // first, and the whole component, as far as a name can be long; no more
  // than `most` + 1 of them.
  static std::vector<std::size_t> candidates(std::string_view rest, std::size_t first, std::size_t most) {
    const std::string_view window = rest.substr(0, kMaxNameBytes + 1);
    const std::size_t end = std::min(window.find('/'), window.size());
    std::vector<std::size_t> found;
    for (std::size_t i = first + 1; i < end && found.size() <= most; ++i) {
      if (window[i] == '\\') found.push_back(i);
    }
    if (end <= kMaxNameBytes && found.size() <= most) found.push_back(end);
    std::reverse(found.begin(), found.end());
    return found;
  }

  // The longest candidate (a prefix of the component ending at a backslash,
  // or the whole, holding a backslash) among the names, matched one byte at
  // a time against a narrowing range of them.
  static std::size_t longest_listed(const std::vector<std::string>& names, std::string_view rest, std::size_t first) {
    std::size_t found = first;
    auto lo = names.begin(), hi = names.end();
    for (std::size_t i = 0; lo != hi; ++i) {
      const bool boundary = i == rest.size() || rest[i] == '/' || rest[i] == '\\';
      if (boundary && i > first && lo->size() == i) found = i;  // the shortest of the range sorts first
      if (i == rest.size() || rest[i] == '/' || i >= kMaxNameBytes) break;
      const char c = rest[i];
      lo = std::lower_bound(lo, hi, c, [i](const std::string& name, char ch) {
        return name.size() <= i || static_cast<unsigned char>(name[i]) < static_cast<unsigned char>(ch);
      });
      hi = std::upper_bound(lo, hi, c, [i](char ch, const std::string& name) {
        return static_cast<unsigned char>(ch) < static_cast<unsigned char>(name[i]);
      });
    }
    return found;
  }

  // The first of `lengths` (longest first) that names an entry of the
  // directory held, looked up one by one; `first` where none does. Where the
  // directory cannot be listed (`budgeted`), within a budget linear in the
  // bytes read.
  Result<std::size_t> longest_probed(std::string_view rest, const std::vector<std::size_t>& lengths,
                                     std::size_t first, bool budgeted) {
    for (std::size_t length : lengths) {
      if (budgeted && budget_ == 0) {
        return std::unexpected(
            E::Invalid_input{"path holds too many backslashes to resolve in a directory that cannot be listed"});
      }
      if (budgeted) --budget_;
      const std::string name(rest.substr(0, length));
      struct stat st {};
      count_look_ups(1);
      if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return length;
    }
    return first;
  }

  // The held directory's names with a backslash, listed once per directory.
  const backslash_names& names_of_held_directory() {
    if (held_names_) return *held_names_;
    struct stat st {};
    if (::fstat(dir_.get(), &st) != 0) return unlisted_;
    auto [at, added] = listings_.try_emplace(identity{st.st_dev, st.st_ino});
    if (added) at->second = list_backslash_names(dir_.get());
    held_names_ = &at->second;
    return at->second;
  }

  void hold(Descriptor dir) {
    dir_ = std::move(dir);
    held_names_ = nullptr;
  }

  static backslash_names list_backslash_names(int dir_fd) {
    backslash_names listing;
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    count_look_ups(1);
    if (fd < 0) return listing;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return listing;
    }
    std::size_t read = 0;
    while (const dirent* entry = ::readdir(dir)) {
      ++read;
      const std::string_view name(entry->d_name);
      if (name.find('\\') != std::string_view::npos) listing.names.emplace_back(name);
    }
    ::closedir(dir);
    count_look_ups(read);
    std::sort(listing.names.begin(), listing.names.end(), [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
      });
    });
    listing.listed = true;
    return listing;
  }

  struct identity {
    dev_t device;
    ino_t inode;
    bool operator==(const identity&) const = default;
  };
  struct identity_hash {
    std::size_t operator()(const identity& id) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.device) * 0x9e3779b97f4a7c15ULL ^ id.inode);
    }
  };

  std::string resolved_;             // "" for "/"
  std::vector<std::size_t> starts_;  // where each component of resolved_ begins
  std::size_t missing_ = 0;          // trailing components of resolved_ that do not exist
  bool at_entry_ = false;            // the last component exists and is no directory
  Descriptor dir_;
  int hops_ = 0;
  std::size_t budget_;  // look-ups left for directories that cannot be listed
  std::vector<std::string_view> pending_;  // texts still to read, the innermost last
  std::deque<std::string> targets_;        // link targets, kept while pending_ views them
  std::unordered_map<identity, backslash_names, identity_hash> listings_;  // nodes stay put
  const backslash_names* held_names_ = nullptr;                          // dir_'s, once known
  backslash_names unlisted_;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

policy policy_or_default(const std::optional<policy>& p) { return p ? *p : default_policy(); }

}  // namespace

std::optional<std::string> get_home_dir() {
  if (const char* home = env_value("HOME"); home && *home) return std::string(home);
  if (const char* profile = env_value("USERPROFILE"); profile && *profile) return std::string(profile);
  const char* drive = env_value("HOMEDRIVE");
  const char* home_path = env_value("HOMEPATH");
  if (drive && home_path) return std::string(drive) + home_path;
  return std::nullopt;
}

policy default_policy() {
  policy p;
  for (const char* prefix : kSystemPrefixes) p.sensitive_prefixes.emplace_back(prefix);
  auto home = get_home_dir();
  if (!home || home->empty()) return p;
  if (is_sep(home->back())) home->pop_back();
  for (const char* suffix : kHomeSuffixes) p.sensitive_prefixes.push_back(*home + suffix);
  return p;
}

policy make_policy(std::vector<std::string> prefixes) { return policy{std::move(prefixes)}; }

bool is_absolute_path(std::string_view path) {
  if (!path.empty() && path[0] == '/') return true;
  if (path.size() >= 3 && path[1] == ':' && is_sep(path[2])) return true;
  return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

bool has_parent_component(std::string_view path) {
  for (const auto& piece : split_pieces(path)) {
    if (piece == "..") return true;
  }
  return false;
}

bool has_suspicious_colon(std::string_view path) {
  auto colon = path.find(':');
  if (colon == std::string_view::npos) return false;
  if (colon != 1) return true;
  if (path.size() <= 2) return true;
  if (!is_sep(path[2])) return true;
  return path.find(':', 2) != std::string_view::npos;
}

std::string lexical_normalize(std::string_view path) {
  std::string kept;
  for (const auto& piece : split_pieces(path)) {
    if (piece.empty() || piece == ".") continue;
    if (!kept.empty()) kept += '/';
    kept += piece;
  }
  if (!path.empty() && is_sep(path[0])) return "/" + kept;
  return kept.empty() ? "." : kept;
}

Result<std::string> canonicalize(std::string_view path) {
  std::string text(path);
  count_components(text);
  if (auto real = os_realpath(text)) return *real;
  if (!text.starts_with('/')) return lexical_normalize(text);
  return Resolution(text).run();
}

bool is_drive_root(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return path.size() == 3 && letter(path[0]) && path[1] == ':' && is_sep(path[2]);
}

bool is_under(std::string_view root, std::string_view path) {
  if (root == "/") return path.starts_with('/');
  if (is_drive_root(root)) return path.size() >= 2 && path[0] == root[0] && path[1] == ':';
  if (!path.starts_with(root)) return false;
  // Only "/" separates components: root followed by a backslash names a sibling.
  return path.size() == root.size() || path[root.size()] == '/';
}

bool hits_sensitive_prefix(const policy& p, std::string_view path) {
  for (const auto& prefix : p.sensitive_prefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

t of_cwd(const std::optional<policy>& p) {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  const std::string dir = cwd ? cwd.get() : ".";
  return t{{canonicalize(dir).value_or(lexical_normalize(dir))}, policy_or_default(p)};
}

Result<t> of_dir(const std::optional<policy>& p, std::string_view dir) {
  if (dir.empty()) return std::unexpected(E::Invalid_input{"workspace root must not be empty"});
  std::string text(dir);
  if (!is_absolute_path(dir)) {
    return std::unexpected(E::Invalid_input{"workspace root must be absolute (got: " + text + ")"});
  }
  if (!exists(text)) return std::unexpected(E::Invalid_input{"workspace root does not exist: " + text});
  auto canonical = canonicalize(text);
  if (!canonical) return std::unexpected(canonical.error());
  return t{{std::move(*canonical)}, policy_or_default(p)};
}

Result<t> of_dirs(const std::optional<policy>& p, const std::vector<std::string>& dirs) {
  if (dirs.empty()) return std::unexpected(E::Invalid_input{"workspace must have at least one root"});
  policy chosen = policy_or_default(p);
  t workspace{{}, chosen};
  for (const auto& dir : dirs) {
    auto one = of_dir(chosen, dir);
    if (!one) return std::unexpected(one.error());
    const std::string& canonical = one->roots.front();
    bool seen = false;
    for (const auto& root : workspace.roots) seen = seen || root == canonical;
    if (!seen) workspace.roots.push_back(canonical);
  }
  return workspace;
}

namespace {

// The tests of admission on the text asked for, before it is resolved.
std::optional<E> refused_text(std::string_view path) {
  if (has_parent_component(path)) return E::Invalid_input{"path contains .."};
  if (has_suspicious_colon(path)) return E::Invalid_input{"path contains :"};
  return std::nullopt;
}

// The tests of admission on the canonical path.
std::optional<E> refused_canonical(const t& workspace, const std::string& canonical) {
  bool inside = false;
  for (const auto& r : workspace.roots) inside = inside || is_under(r, canonical);
  if (!inside) return E::Invalid_input{"absolute path not under any workspace root"};
  if (hits_sensitive_prefix(workspace.policy, canonical)) return E::Permission_denied{canonical};
  return std::nullopt;
}

}  // namespace

Result<sandboxed_path> admit(const t& workspace, std::string_view path) {
  if (auto refused = refused_text(path)) return std::unexpected(std::move(*refused));
  const std::string& primary = root(workspace);
  std::string candidate;
  if (is_absolute_path(path)) {
    candidate = path;
  } else if (path.empty()) {
    candidate = primary;
  } else {
    candidate = primary.ends_with('/') ? primary + std::string(path) : primary + "/" + std::string(path);
  }
  auto canonical = canonicalize(candidate);
  if (!canonical) return std::unexpected(canonical.error());
  // Relative paths too: a link inside a root may lead anywhere.
  if (auto refused = refused_canonical(workspace, *canonical)) return std::unexpected(std::move(*refused));
  return sandboxed_path(std::move(*canonical));
}

Result<sandboxed_path> admit_found(const t& workspace, std::string path) {
  if (auto refused = refused_text(path)) return std::unexpected(std::move(*refused));
  if (auto refused = refused_canonical(workspace, path)) return std::unexpected(std::move(*refused));
  return sandboxed_path(std::move(path));
}

const std::string& root(const t& workspace) {
  assert(!workspace.roots.empty());
  return workspace.roots.front();
}

std::string to_string(const sandboxed_path& path) { return path.path(); }

std::size_t components_resolved_for_tests() { return components_resolved.load(std::memory_order_relaxed); }

}  // namespace vey::Workspace
