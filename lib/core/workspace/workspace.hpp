// The workspace sandbox: the root directories a runtime may touch on a model's
// or host's behalf, and the sensitive path prefixes it never touches.
//
// Values are immutable; every function may be called from any thread. The
// functions read the environment, the current directory and the file system
// at the moment of the call and keep no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/error.hpp"

namespace vey::Workspace {

struct policy {
  // A canonical path that begins with any of these texts is refused.
  std::vector<std::string> sensitive_prefixes;
};

// The sandbox: the roots a path may lie under and the policy it must pass.
struct t {
  // Canonical root directories, without duplicates, in order of first
  // appearance; never empty. The first is the primary root.
  std::vector<std::string> roots;
  Workspace::policy policy;
};

// A path that has passed `admit` (or `admit_found`); holds its canonical text.
class sandboxed_path {
 public:
  const std::string& path() const { return path_; }

 private:
  explicit sandboxed_path(std::string path) : path_(std::move(path)) {}
  friend Result<sandboxed_path> admit(const t& workspace, std::string_view path);
  friend Result<sandboxed_path> admit_found(const t& workspace, std::string path);
  std::string path_;
};

// The system prefixes "/etc", "/var", "/proc", "/sys", "/dev", followed, when a
// home directory is known, by home + "/.ssh", "/.aws", "/.gnupg" (one trailing
// separator of the home text dropped). Reads the environment on every call.
policy default_policy();
// A policy holding exactly `prefixes`.
policy make_policy(std::vector<std::string> prefixes);

// A workspace rooted at the canonical current directory. Never fails.
t of_cwd(const std::optional<policy>& p = std::nullopt);
// A workspace with one root. Invalid_input when `dir` is empty, relative or
// names nothing that exists.
Result<t> of_dir(const std::optional<policy>& p, std::string_view dir);
// A workspace with several roots (duplicates after canonicalisation dropped).
// Invalid_input for an empty list or the first root that of_dir refuses.
Result<t> of_dirs(const std::optional<policy>& p, const std::vector<std::string>& dirs);

// Admits a requested path (relative to the primary root, or absolute).
// Invalid_input "path contains .." / "path contains :" / "absolute path not
// under any workspace root", or canonicalize's refusal of links that loop;
// Permission_denied carrying the canonical path when it lies under a
// sensitive prefix.
Result<sandboxed_path> admit(const t& workspace, std::string_view path);
// Admits `path` as admit would, without resolving it: for a path that a walk
// found below an admitted directory, through names of entries that are no
// symbolic links, and that is then opened following none (so it is canonical
// as it stands, or the open refuses it). Its text passes the tests of admit:
// "..", ":", the roots, the sensitive prefixes.
Result<sandboxed_path> admit_found(const t& workspace, std::string path);

// The primary root.
const std::string& root(const t& workspace);
std::string to_string(const sandboxed_path& path);

// The steps of the operations above.
std::optional<std::string> get_home_dir();
bool is_absolute_path(std::string_view path);
bool has_parent_component(std::string_view path);
bool has_suspicious_colon(std::string_view path);
std::string lexical_normalize(std::string_view path);
// The real path with symbolic links resolved. For an absolute path that does
// not exist (yet), its components resolved one by one as the system would
// follow them, symbolic links among the existing ones (dangling ones
// included) followed and the missing ones laid out as creating them would.
// Only "/" separates components: within one that holds backslashes, the
// longest prefix ending at a backslash (or the whole) that exists as an entry
// is that entry, and a backslash splits it only where no entry is so named
// (a model's "src\main.c" is src/main.c where only the directory src exists);
// a "." or ".." so split off is a dot (".\src" is src; a link to "..\x"
// climbs). The result holds no ".", ".." or empty component. Look-ups grow
// linearly with the bytes of the path and of the link targets followed (and,
// once each, with the entries of a directory in which a component with many
// backslashes is resolved). A relative path that cannot be resolved gives its
// lexical normalisation. Invalid_input "path contains symbolic links that
// loop, or nest too deep to follow" for an absolute path whose links loop or
// pass 40; "path holds too many backslashes to resolve in a directory that
// cannot be listed" where the look-ups that such a directory needs pass four
// per byte read; "path cannot be resolved: <reason>" where a directory found
// on the way cannot be opened (no descriptors left).
Result<std::string> canonicalize(std::string_view path);
// A letter, ":" and a separator.
bool is_drive_root(std::string_view path);
bool is_under(std::string_view root, std::string_view path);
bool hits_sensitive_prefix(const policy& p, std::string_view path);

// Tests: the path components that canonicalize has had the system look up
// (realpath, and each look-up of its own) since the process started.
// Thread-safe.
std::size_t components_resolved_for_tests();

}  // namespace vey::Workspace
