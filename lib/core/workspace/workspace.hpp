// The workspace sandbox: the root directories a runtime may touch on a model's
// or host's behalf, and the sensitive path prefixes it never touches.
//
// Values are immutable; every function may be called from any thread. The
// functions read the environment, the current directory and the file system
// at the moment of the call and keep no state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// A path that has passed `admit` (or `admit_found`, `admit_link`); holds its
// canonical text.
class sandboxed_path {
 public:
  const std::string& path() const { return path_; }

 private:
  explicit sandboxed_path(std::string path) : path_(std::move(path)) {}
  friend Result<sandboxed_path> admit(const t& workspace, std::string_view path);
  friend Result<sandboxed_path> admit_found(const t& workspace, std::string path);
  friend Result<sandboxed_path> admit_link(const t& workspace, int dir_fd, std::string_view dir_path,
                                           std::string_view name);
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
// under any workspace root", or canonicalize's refusals (links that loop, a
// path that cannot be resolved); Permission_denied carrying the canonical
// path when it lies under a sensitive prefix.
Result<sandboxed_path> admit(const t& workspace, std::string_view path);
// Admits `path` as admit would, without resolving it: for a path that a walk
// found below an admitted directory, through names of entries that are no
// symbolic links, and that is then opened following none (so it is canonical
// as it stands, or the open refuses it). Its text passes the tests of admit:
// "..", ":", the roots, the sensitive prefixes.
Result<sandboxed_path> admit_found(const t& workspace, std::string path);
// Admits the symbolic link `name` that a walk found in the directory open as
// `dir_fd`, whose path `dir_path` the walk reached from an admitted
// directory through entries that are no links: `name` is that entry as read,
// one name never split at its backslashes, and only its target is resolved,
// as canonicalize resolves, starting from that directory (through a
// duplicate of `dir_fd`, which stays the caller's). Where the target climbs
// above that directory, the directory reached must be the one its path
// names, opened from "/" following no link; where it is not, or a directory
// the resolution stood in moved meanwhile, it is resolved once more from "/"
// (each component of `dir_path` one name, then `name`). Its path, dir_path + "/" + name, passes
// the text tests of admit ("..", ":"), and what it resolves to the roots and
// the sensitive prefixes. An entry that is no longer a link is judged as it
// now is. Refusals as admit gives them; Invalid_input "link name is not the
// name of one entry" where `name` is empty, ".", ".." or holds a "/"; "path
// cannot be resolved: <reason>" also where `dir_fd` cannot be duplicated.
Result<sandboxed_path> admit_link(const t& workspace, int dir_fd, std::string_view dir_path, std::string_view name);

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
// climbs). The result holds no ".", ".." or empty component.
//
// A ".." is followed through the directory reached: where that is not the
// directory its text names (one on the way moved meanwhile), the path is
// resolved once more from "/".
//
// Work grows linearly with the bytes of the path and of the link targets
// followed, and in a directory it is bounded by the directory's listing
// too: the names a component may begin with are looked up, each once per
// directory and call. What a look-up and an entry of a listing cost there is
// measured as they are made (on a steady clock, each measure clipped).
// Past 32 look-ups in a directory (and 8 that price them), its listing is
// read in steps, each going on from the open that began it, however often
// the path leaves the directory and comes back, so that reading it takes
// about as long as the look-ups past those 32; it is read to its end once
// the look-ups made, or those that the last 16 steps there foretell for the
// rest of the path (at twice the cost), would take longer than what the
// directory's size says is left of it (an entry priced as those read there
// cost, a 32nd of a look-up before any is). The size is a hint: it counts an
// entry as the bytes of the records read (32 at least); a listing that reads
// eight times what it told of believes it no more; and where what is left of
// the path could not make its look-ups take as long as the size says the
// rest of the listing would, nothing is read before 1,024 look-ups there,
// and past them at an eighth of that pace. At most four listings are kept
// begun; one more, or an open that finds no descriptor left, lets the
// oldest go: dropped the first time, read to its end the second, so that
// the path needs no more descriptors than with none kept, and a directory
// costs at most about two of its listings. An open that still finds none
// waits (2 s at most) while other calls hold more than one descriptor, and
// these let their listings go meanwhile, the oldest at each step, keeping
// none new: calls at once need no more descriptors than with none kept. Once read whole (its names
// holding a backslash kept sorted), each component there is matched with a
// few comparisons of whole names. So a path costs at most about twice the
// cheaper of looking its names up and listing its directories, besides 32
// look-ups in each directory (where a file system builds a listing whole at
// its first read, that listing once that floor is passed), and a directory
// holding many names with backslashes costs its listing and sort on every
// call that lists it.
// A relative path that cannot be resolved gives its lexical normalisation.
//
// Refusals (Invalid_input), for an absolute path: "path contains symbolic
// links that loop, or nest too deep to follow" where its links loop or pass
// 40; "path holds too many backslashes to resolve in a directory that cannot
// be listed" where the new look-ups that a directory that may be searched
// but not listed needs, past those made before it was found so (32 or
// more), pass about four per byte read or 65,536 in all, or
// the checks there of names already looked up pass 32 per byte read and
// about 32,000 more; "path cannot be resolved: the path changed while it was
// resolved" where a directory it stood in moved again while it was resolved
// once more; "path cannot be resolved: <reason>" where a look-up fails
// otherwise than for a missing name (a directory on the way that the caller
// may not search, "Permission denied"; no descriptors left, "Too many open
// files"; an I/O error), where a directory on the way cannot be opened or
// listed (but for one that may not be listed, whose names are looked up one
// by one), or where an entry vanishes between its look-up and its opening
// or reading, or changes kind there twice.
Result<std::string> canonicalize(std::string_view path);
// A letter, ":" and a separator.
bool is_drive_root(std::string_view path);
bool is_under(std::string_view root, std::string_view path);
bool hits_sensitive_prefix(const policy& p, std::string_view path);

// Tests: the path components that canonicalize has had the system look up
// (realpath, and each look-up of its own) since the process started.
// Thread-safe.
std::size_t components_resolved_for_tests();
// Tests: the entries of directory listings that canonicalize has read since
// the process started. Thread-safe.
std::size_t entries_read_for_tests();
// Tests: the directory listings that canonicalize has opened since the
// process started. Thread-safe.
std::size_t listings_opened_for_tests();
// Tests: canonicalize takes the directory `dir` (as it is now) to report
// `size` bytes as its size; nullopt forgets every size so set. False where
// `dir` cannot be found. Process-wide.
bool directory_size_for_tests(const std::string& dir, std::optional<off_t> size);
// Tests: canonicalize takes a look-up of a name to cost `look_up_ns` and an
// entry read from a listing `entry_ns`, in every directory, where it
// otherwise measures what they cost there; nullopt restores the measure.
// Set it while no path is being resolved. Process-wide.
struct prices {
  std::int64_t look_up_ns, entry_ns;  // both above 0
};
void prices_for_tests(std::optional<prices> p);
// Tests: canonicalize lists each directory in which it matches a component
// with backslashes, whole, at the first such component (true), or never,
// looking every name up (false); nullopt restores the choice by cost.
// Process-wide.
void list_directories_for_tests(std::optional<bool> at_once);
// Tests: `f` runs before each climb through a directory's ".." that
// canonicalize makes (an empty one: nothing does). Process-wide; set it
// while no path is being resolved.
void before_climbing_for_tests(std::function<void()> f);

}  // namespace vey::Workspace
