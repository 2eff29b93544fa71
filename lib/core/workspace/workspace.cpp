#include "core/workspace/workspace.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>

namespace vey::Workspace {

namespace {

using E = Types::error_category;

constexpr const char* kSystemPrefixes[] = {"/etc", "/var", "/proc", "/sys", "/dev"};
constexpr const char* kHomeSuffixes[] = {"/.ssh", "/.aws", "/.gnupg"};
// As the kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinkHops = 40;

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

std::vector<std::string> split_at_slashes(std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1)
    pieces.emplace_back(path.substr(start, slash - start));
  pieces.emplace_back(path.substr(start));
  return pieces;
}

// Components of the paths handed to the system to resolve, for tests.
std::atomic<std::size_t> components_resolved{0};

void count_components(std::string_view path) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < path.size(); ++i) n += path[i] != '/' && (i == 0 || path[i - 1] == '/');
  components_resolved.fetch_add(n, std::memory_order_relaxed);
}

std::optional<std::string> os_realpath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::optional<std::string> read_link(const std::string& path) {
  count_components(path);
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// A name longer than this is no entry of any directory.
constexpr std::size_t kMaxNameBytes = NAME_MAX;

// The status of the entry at `path` itself (a link not followed).
bool look_up(const std::string& path, struct stat& st) {
  count_components(path);
  return ::lstat(path.c_str(), &st) == 0;
}

// How much of `piece` (one component: no "/" in it) names one entry of the
// directory `dir`: the longest prefix ending at a backslash, or the whole
// piece, that exists there as an entry; where none does, the text up to the
// first backslash (`look` false: nothing is looked up). A backslash is an
// ordinary character of a name, and reads as a separator only where no entry
// is named with it. The candidates are looked up in `dir` opened once, so
// that a piece of many backslashes costs one walk of `dir`'s path.
std::size_t leading_name(const std::string& dir, std::string_view piece, bool look) {
  const std::size_t first = piece.find('\\');
  if (first == std::string_view::npos || !look) return std::min(first, piece.size());
  count_components(dir);
  const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return first;
  std::size_t length = first;
  for (std::size_t end = piece.size(); end > first; end = piece.rfind('\\', end - 1)) {
    if (end > kMaxNameBytes) continue;
    const std::string name(piece.substr(0, end));
    struct stat st;
    components_resolved.fetch_add(1, std::memory_order_relaxed);
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      length = end;
      break;
    }
  }
  ::close(dir_fd);
  return length;
}

// Resolves an absolute path one component at a time, components split at
// "/" alone: existing components (symbolic links included, dangling or not)
// are followed as the kernel would follow them; a missing component is
// appended lexically, as creating it would lay it out, and so is everything
// below it. Every component is looked up while the path so far exists: a
// ".." in a link's target can lead from a missing directory back to existing
// links. Nothing when links loop, or nest past the system's limit.
std::optional<std::string> resolve_components(std::string_view path) {
  std::deque<std::string> queue;
  for (auto& piece : split_at_slashes(path)) queue.push_back(std::move(piece));
  std::string resolved = "/";
  std::size_t missing = 0;  // trailing components of `resolved` that do not exist
  int hops = 0;
  while (!queue.empty()) {
    std::string piece = std::move(queue.front());
    queue.pop_front();
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      resolved = parent_of(resolved);
      if (missing > 0) --missing;
      continue;
    }
    const std::size_t length = leading_name(resolved, piece, missing == 0);
    if (length < piece.size()) queue.push_front(piece.substr(length + 1));
    piece.resize(length);
    if (piece.empty()) continue;
    std::string next = join(resolved, piece);
    struct stat st;
    if (missing > 0 || !look_up(next, st)) {
      resolved = std::move(next);
      ++missing;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return std::nullopt;
    auto target = read_link(next);
    if (!target) {  // gone since it was looked at
      resolved = std::move(next);
      ++missing;
      continue;
    }
    if (!target->empty() && target->front() == '/') resolved = "/";
    auto target_pieces = split_at_slashes(*target);
    queue.insert(queue.begin(), target_pieces.begin(), target_pieces.end());
  }
  return resolved;
}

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
  if (auto resolved = resolve_components(text)) return *resolved;
  return std::unexpected(E::Invalid_input{"path contains symbolic links that loop, or nest too deep to follow"});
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
