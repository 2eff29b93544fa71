/*
 * Decides whether a requested path may be used. Text tests refuse it as written, resolution turns
 * it into a canonical path, and tests against the workspace's roots and sensitive prefixes then
 * judge where it leads. The three admission functions share those tests and differ in how they get
 * the canonical path: by resolving the text, by resolving one entry from an open directory, or by
 * taking the text as it stands. The functions that build a workspace canonicalize its roots first,
 * so the later comparison is between canonical texts.
 */
#include "core/workspace/workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/workspace/resolution.hpp"

namespace vey::Workspace {

namespace {

using E = Types::error_category;

// No trailing slash, so the directory itself matches as well as what lies below it.
constexpr const char* kSystemPrefixes[] = {"/etc", "/var", "/proc", "/sys", "/dev"};
constexpr const char* kHomeSuffixes[] = {"/.ssh", "/.aws", "/.gnupg"};

bool is_sep(char c) { return c == '/' || c == '\\'; }

const char* env_value(const char* name) { return std::getenv(name); }

// Calls `f` with each piece of `path` split at "/" and backslashes, in
// order, until it answers true; whether it did. Copies nothing: a path of a
// million pieces costs no memory of its own.
template <class F>
bool any_piece(std::string_view path, F f) {
  // The end of the path counts as a separator, so the last piece is handed over too. Empty pieces
  // are passed on: "a//b" gives "a", "" and "b", and an empty path gives one empty piece.
  for (std::size_t start = 0, at = 0;; ++at) {
    if (at < path.size() && !is_sep(path[at])) continue;
    if (f(path.substr(start, at - start))) return true;
    if (at == path.size()) return false;
    start = at + 1;
  }
}

// Components of a path handed to realpath, counted as look-ups for tests.
void count_components(std::string_view path) {
  std::size_t n = 0;
  // Counts the characters that begin a run of non-slashes, so repeated slashes add nothing:
  // "/a//b" counts 2.
  for (std::size_t i = 0; i < path.size(); ++i) n += path[i] != '/' && (i == 0 || path[i - 1] == '/');
  Resolution::count_look_ups(n);
}

std::optional<std::string> os_realpath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// stat follows symbolic links, so a dangling link counts as missing, as does a path whose look-up
// fails for another reason.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A policy that is given but holds no prefixes is kept as it is; the default replaces only an
// absent one.
policy policy_or_default(const std::optional<policy>& p) { return p ? *p : default_policy(); }

}  // namespace

// An empty HOME or USERPROFILE is passed over, but HOMEDRIVE and HOMEPATH need only be set, so the
// result can be an empty string.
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
  // The suffixes bring their own slash. A home of "/" becomes empty here and yields "/.ssh", not
  // "//.ssh".
  if (is_sep(home->back())) home->pop_back();
  for (const char* suffix : kHomeSuffixes) p.sensitive_prefixes.push_back(*home + suffix);
  return p;
}

policy make_policy(std::vector<std::string> prefixes) { return policy{std::move(prefixes)}; }

bool is_absolute_path(std::string_view path) {
  if (!path.empty() && path[0] == '/') return true;
  // "C:\x" and "C:/x" are absolute; "C:" and "C:x" are not, as no separator follows the colon.
  if (path.size() >= 3 && path[1] == ':' && is_sep(path[2])) return true;
  return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

bool has_parent_component(std::string_view path) {
  return any_piece(path, [](std::string_view piece) { return piece == ".."; });
}

// Lets through a single colon only, at index 1 with a separator after it: "C:/x" passes, while
// "C:", "a:b" and "C:/x:y" are suspicious.
bool has_suspicious_colon(std::string_view path) {
  auto colon = path.find(':');
  if (colon == std::string_view::npos) return false;
  if (colon != 1) return true;
  if (path.size() <= 2) return true;
  if (!is_sep(path[2])) return true;
  return path.find(':', 2) != std::string_view::npos;
}

// Works on text alone and keeps "..", since dropping it with its parent could be wrong where that
// parent is a link. "a\.\b//c" becomes "a/b/c", "/" stays "/", and an empty path becomes ".".
std::string lexical_normalize(std::string_view path) {
  std::string kept;
  any_piece(path, [&](std::string_view piece) {
    if (piece.empty() || piece == ".") return false;
    if (!kept.empty()) kept += '/';
    kept += piece;
    return false;
  });
  if (!path.empty() && is_sep(path[0])) return "/" + kept;
  return kept.empty() ? "." : kept;
}

Result<std::string> canonicalize(std::string_view path) {
  std::string text(path);
  count_components(text);
  // realpath answers for paths that exist in full. Its failure is not yet a refusal: the path may
  // name something still to be created, or hold backslashes that act as separators.
  if (auto real = os_realpath(text)) return *real;
  if (!text.starts_with('/')) return lexical_normalize(text);
  return Resolution::of_path(text);
}

bool is_drive_root(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return path.size() == 3 && letter(path[0]) && path[1] == ':' && is_sep(path[2]);
}

bool is_under(std::string_view root, std::string_view path) {
  // The general test below would look for a second slash at index 1 and so reject "/home" under
  // "/".
  if (root == "/") return path.starts_with('/');
  if (is_drive_root(root)) return path.size() >= 2 && path[0] == root[0] && path[1] == ':';
  // Once the prefix matches, path is at least as long as root, so indexing just past root is in
  // range when the sizes differ. The separator test keeps "/workshop" out of "/work".
  if (!path.starts_with(root)) return false;
  // Only "/" separates components: root followed by a backslash names a sibling.
  return path.size() == root.size() || path[root.size()] == '/';
}

// Compares plain text with no component boundary: "/etc" also matches "/etcetera", and an empty
// prefix matches every path.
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
  // canonicalize also succeeds for absolute paths that do not exist yet, so a missing root has to
  // be caught here.
  if (!exists(text)) return std::unexpected(E::Invalid_input{"workspace root does not exist: " + text});
  auto canonical = canonicalize(text);
  if (!canonical) return std::unexpected(canonical.error());
  return t{{std::move(*canonical)}, policy_or_default(p)};
}

Result<t> of_dirs(const std::optional<policy>& p, const std::vector<std::string>& dirs) {
  if (dirs.empty()) return std::unexpected(E::Invalid_input{"workspace must have at least one root"});
  // Chosen once and passed to each of_dir call, so the environment is read at most once and every
  // root is judged alike.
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
  // Must run on the text before resolution, which removes each ".." and would leave nothing to
  // find.
  if (has_parent_component(path)) return E::Invalid_input{"path contains .."};
  if (has_suspicious_colon(path)) return E::Invalid_input{"path contains :"};
  return std::nullopt;
}

// The tests of admission on the canonical path.
std::optional<E> refused_canonical(const t& workspace, const std::string& canonical) {
  bool inside = false;
  for (const auto& r : workspace.roots) inside = inside || is_under(r, canonical);
  // Tested before the prefixes, so "/etc/passwd" gives Invalid_input under a root of "/work" but
  // Permission_denied under a root of "/".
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
    // Avoids a doubled slash when the primary root is "/". With root "/srv/w", "a/b" becomes
    // "/srv/w/a/b".
    candidate = primary.ends_with('/') ? primary + std::string(path) : primary + "/" + std::string(path);
  }
  auto canonical = canonicalize(candidate);
  if (!canonical) return std::unexpected(canonical.error());
  // Relative paths too: a link inside a root may lead anywhere.
  if (auto refused = refused_canonical(workspace, *canonical)) return std::unexpected(std::move(*refused));
  return sandboxed_path(std::move(*canonical));
}

Result<sandboxed_path> admit_link(const t& workspace, int dir_fd, std::string_view dir_path, std::string_view name) {
  // Backslashes are let through here, as they may belong to the entry's own name.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(E::Invalid_input{"link name is not the name of one entry"});
  }
  // This joined text serves the text tests only, which do split at backslashes: an entry named
  // "a\..\b" is refused. Resolution gets the directory and the name separately, so that the name
  // stays whole.
  std::string link(dir_path);
  if (!link.ends_with('/')) link += '/';
  link += name;
  if (auto refused = refused_text(link)) return std::unexpected(std::move(*refused));
  auto canonical = Resolution::of_entry(dir_fd, dir_path, name);
  if (!canonical) return std::unexpected(canonical.error());
  if (auto refused = refused_canonical(workspace, *canonical)) return std::unexpected(std::move(*refused));
  return sandboxed_path(std::move(*canonical));
}

Result<sandboxed_path> admit_found(const t& workspace, std::string path) {
  if (auto refused = refused_text(path)) return std::unexpected(std::move(*refused));
  // The path is taken as canonical without a look-up, so the caller must ensure that no component
  // is a link, or open it following none.
  if (auto refused = refused_canonical(workspace, path)) return std::unexpected(std::move(*refused));
  return sandboxed_path(std::move(path));
}

const std::string& root(const t& workspace) {
  // The assertion vanishes under NDEBUG, and front() on an empty vector is undefined, so whoever
  // builds a workspace by hand must give it a root.
  assert(!workspace.roots.empty());
  return workspace.roots.front();
}

std::string to_string(const sandboxed_path& path) { return path.path(); }

std::size_t components_resolved_for_tests() { return Resolution::look_ups(); }

std::size_t entries_read_for_tests() { return Resolution::entries_read_for_tests(); }

std::size_t listings_opened_for_tests() { return Resolution::listings_opened_for_tests(); }

bool directory_size_for_tests(const std::string& dir, std::optional<off_t> size) {
  return Resolution::directory_size_for_tests(dir, size);
}

void prices_for_tests(std::optional<prices> p) {
  if (!p) return Resolution::prices_for_tests(std::nullopt);
  // The order matters, as both are plain integers: look-up first, then entry.
  Resolution::prices_for_tests(std::pair{p->look_up_ns, p->entry_ns});
}

void list_directories_for_tests(std::optional<bool> at_once) { Resolution::list_for_tests(at_once); }

void before_climbing_for_tests(std::function<void()> f) { Resolution::before_climbing_for_tests(std::move(f)); }

}  // namespace vey::Workspace
