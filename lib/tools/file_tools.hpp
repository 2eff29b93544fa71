// The workspace file tools: read, ls, find, grep, write and edit.
//
// Every path an input names passes Workspace::admit before anything touches
// the file system, and the tools work on the canonical path it returns,
// opened following no symbolic link, and on the entries of directories they
// hold open (File_io): a component swapped for a link after the admission is
// refused (Internal "<path>: a symbolic link stands in it (it changed since
// it was checked)"; logged and skipped by grep), never followed. Each
// handler has the shape of a tool handler (bound to a workspace by
// file_tools); an input key that is absent or null takes its default, a key
// of another JSON type (or an input that is not an object, or an "edits"
// element that is not an object) throws std::invalid_argument. Every Error
// is not retryable and has no metadata.
//
// Threads: the handlers keep no state and may be called from any thread;
// file_tools makes them take one mutex, so that the file tools of one
// runtime run one at a time. find and grep stop at the token's check points
// (Cancelled) when the token or the calling thread's scope is stopped.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/tool_registry.hpp"
#include "core/workspace/workspace.hpp"
#include "platform/regex.hpp"

namespace vey::Builtin_tools {

// The directory names that find and grep pass over.
inline constexpr std::string_view kSkippedNames[] = {".git", "node_modules", "_build", "_opam"};
// The largest file read accepts, in bytes.
inline constexpr std::size_t kMaxReadBytes = 10'000'000;

// The six handlers over `workspace`, in the order read, ls, find, grep,
// write, edit, each holding `lock` for the whole call.
std::vector<std::pair<std::string, tool_handler>> file_tools(const Workspace::t& workspace,
                                                             std::shared_ptr<std::mutex> lock);

// "path" (a regular file), "offset" (lines skipped, default 0), "limit"
// (lines returned; absent, 0 or negative: all). Success with the selected
// lines as "%4d\t%s" (1-based number, tab, line without its "\n") joined
// with "\n"; a file holding a NUL byte or invalid UTF-8 comes back whole,
// base64-encoded. Errors: "Empty path"; the admission's refusal ("Path
// validation failed"); Invalid_input "File too large (>10MB)" / "File
// exceeds 10MB limit" above kMaxReadBytes; Internal "<path>: <reason>" when
// the file cannot be opened or read, or is not a regular file (opened
// without blocking, so a FIFO or device never hangs the call).
Types::handler_result read_file(const Workspace::t& workspace, const Json& input);
// "path" (a directory). Success {"path": as given, "entries": [{"name",
// "type" (file/dir/link/other/unknown), "size", "modified"}]} sorted by
// name bytes; a link is described by itself. Errors: "Empty path";
// admission; Invalid_input "Not a directory" / "Not a directory: <path>";
// Internal "<path>: <reason>" when it cannot be read; Internal "<reason>" /
// "ls failed" when its status cannot be taken.
Types::handler_result list_dir(const Workspace::t& workspace, const Json& input);
// "pattern" (glob_match), "path" (default "."). Success with the sorted
// paths of every entry below the directory whose name matches, relative to
// the primary root where they lie under it. Directories named in
// kSkippedNames are neither reported nor entered, directories under a
// sensitive prefix of the workspace not entered; links are not followed.
// A directory whose path is PATH_MAX bytes or longer is not entered either,
// with the warning "find/grep: failed to read dir: <path>: File name too
// long" (grep: for every directory it cannot read). The walk opens each
// directory in the one above and holds the descriptors of the first 64
// levels, of every 256th and of the one it is in. A level it climbs back to
// with entries left is walked further only if it is found at that moment
// from the walk's start by the names the walk came by, following no link,
// as the directory it walked (device and inode); else it is reported
// unreadable (grep: "<path>: No such file or directory", whatever stands at
// those names instead) and what is left of it is not walked. A move after
// that check, or of the level the walk is in, is not seen.
// Errors: Invalid_input "Empty pattern" / "Pattern is required"; admission.
Types::handler_result find_files(const Workspace::t& workspace, const Json& input, const Cancellation::token& token);
// "pattern" (a regular expression of the system's dialect, matched at the
// first byte of each line), "path" (default "."), "glob" (default "*";
// "*" any run, matched from the name's first byte). Success with the
// entries "<file relative to the primary root>:<line number>:<line>" in
// descending byte order. Entries named in kSkippedNames are passed over, and
// directories under a sensitive prefix of the workspace. Each file is judged
// by the workspace on its path as found (Workspace::admit_found) and opened
// in the directory that lists it, following no link; a link is admitted from
// that directory, by its name as read, its target resolved from there
// (Workspace::admit_link), and opened by the canonical path admitted, so one
// leading out of the workspace is skipped, as is anything but a regular
// file. Unreadable directories and files are logged and skipped. Errors:
// "Empty pattern"; admission; throws std::invalid_argument "Invalid regex
// pattern" for a pattern that does not compile.
Types::handler_result grep_files(const Workspace::t& workspace, const Json& input, const Cancellation::token& token);
// "path", "content" (default ""), "create_dirs" (default false: missing
// parent directories are an error). The file is replaced whole: the content
// goes to a temporary file in the same directory, which is then renamed
// over the target, so a failure leaves the old file intact. A new file gets
// mode 0666 less the umask; an existing one keeps its mode, its new content
// readable by its owner alone until then. A path of PATH_MAX bytes or more is
// refused as "read" refuses it. Success "Wrote
// <bytes> bytes to <path as given>". Errors: "Empty path"; admission;
// Internal "<path>: <reason>" when the target cannot be opened for writing
// (not writable, a directory, not a regular file, a missing directory) or
// the write fails.
Types::handler_result write_file(const Workspace::t& workspace, const Json& input);
// "path", "edits" ([{"old", "new"}], elements without two strings dropped,
// a non-array read as none). The edits replace, in order, the first
// occurrence of each old text in the evolving content; the file is then
// replaced as by write_file. Success "Applied <n> edit(s) to <path as
// given>". Errors, the file unchanged: "Empty path"; admission;
// Invalid_input "Overlapping edits" / "Edit ranges overlap, rejected" when
// an occurrence of a later edit's old text starts inside an occurrence of
// the first edit's; Invalid_input "Edit <n> old text not found: <old>" /
// "Edit old text not found" (n from 1); Internal "<path>: <reason>" as in
// read_file and write_file.
Types::handler_result edit_file(const Workspace::t& workspace, const Json& input);

// Whether `name` contains a match of the glob `pattern` ("**" any run, "*"
// any run without "/", every other byte itself).
bool glob_match(std::string_view pattern, std::string_view name);
// Every offset, ascending, at which `needle` occurs in `content`
// (overlapping occurrences included; an empty needle occurs everywhere).
std::vector<std::size_t> positions_in_content(std::string_view needle, std::string_view content);
// Creates the canonical `dir` and its missing ancestors with mode 0755, each
// in its parent opened following no link; "", "/", "." and anything that
// exists are left alone. Failures, a component that is a symbolic link
// among them, are logged ("write: failed to mkdir <dir>: <reason>"), not
// reported.
void mkdir_p(const std::string& dir);

// Calls `observe` with the path of every directory below its start that
// find or grep enters, once it is open; nullptr ends that. Process-wide.
void observe_entered_directories_for_tests(void (*observe)(const std::string& path));

// The ways in which find and grep find a level they climb back to again
// from their start (see find_files), each tried where the one before cannot
// serve: the kernel resolves the names below the start (openat2); the
// kernel's path of the level (/proc/self/fd) is that of the start joined
// with the names; each name is looked up in turn.
enum class Level_check { resolve_beneath, kernel_path, each_name };
// Tests: the walks begin with `way` (resolve_beneath restores the default).
// Process-wide.
void check_levels_first_by_for_tests(Level_check way);
// Tests: the levels find and grep have checked since the process started.
// Thread-safe.
std::size_t levels_checked_for_tests();

}  // namespace vey::Builtin_tools
