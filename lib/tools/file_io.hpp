// File access shared by the file tools (internal to lib/tools).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/types/tools.hpp"
#include "platform/descriptors.hpp"
#include "core/workspace/workspace.hpp"

namespace vey::Builtin_tools::File_io {

// An open file descriptor, closed on destruction.
using Fd = Descriptors::owned;

// An open directory stream, closed on destruction.
class Dir {
 public:
  explicit Dir(const std::string& path);
  // Reads the directory open as `directory` (see open_directory); not open
  // when that fails (errno set).
  explicit Dir(Fd directory);
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();
  bool is_open() const { return d_ != nullptr; }
  // The next name other than "." and "..", or nullopt at the end (errno set
  // on a failure, 0 at the end).
  std::optional<std::string> next();
  // The stream's descriptor, for opening its entries relative to it.
  int fd() const;

 private:
  void* d_;  // DIR*
};

// "<path>: <the system's description of err>".
std::string system_text(std::string_view path, int err);
// system_text, or for ELOOP the text of a path in which a symbolic link
// stands, come since it was admitted or looping (Checked_open::error_text).
std::string failure_text(std::string_view path, int err);
// Error {Internal text; text}, not retryable.
Types::handler_result internal_error(const std::string& text);
// Error {category; message}, not retryable, no metadata.
Types::handler_result error(Types::error_category category, std::string message);

// The canonical path of `path`, or Error {the refusal; "Path validation
// failed"}.
std::expected<std::string, Types::handler_result> admit(const Workspace::t& workspace, std::string_view path);

// Opens a regular file for reading without blocking on a FIFO or device;
// anything else fails with system_text (EISDIR for a directory, "Not a
// regular file" for others).
std::expected<Fd, std::string> open_regular(const std::string& path);
// The descriptors below follow no symbolic link: the tools open the canonical
// path that the workspace admitted, or a name within a directory they hold
// open, so that a component swapped for a link after the admission is refused
// (ELOOP, worded by failure_text) instead of leading out of the workspace.

// Opens the directory at the canonical `path`, or `name` in the directory
// `dir_fd`: for reading its names when `listing`, else only as the directory
// that later calls work in (O_PATH). ELOOP where a symbolic link stands,
// ENOTDIR for anything else that is no directory; other errno values as the
// system gives them.
std::expected<Fd, int> open_directory(std::string_view path, bool listing);
std::expected<Fd, int> open_directory_in(int dir_fd, std::string_view name, bool listing);
// open_regular of the canonical `path`, or of `name` in the directory
// `dir_fd` (worded as `path`), following no link.
std::expected<Fd, std::string> open_regular_checked(const std::string& path);
std::expected<Fd, std::string> open_regular_in(int dir_fd, const std::string& name, const std::string& path);
// The file's bytes; more than `limit` bytes fail with "" (the caller words
// it).
std::expected<std::string, std::string> read_all(const Fd& fd, const std::string& path, std::size_t limit);
// Replaces the file at the canonical `path` with `content` through a
// temporary file in its directory renamed over it, so that a reader never
// sees half a file. Every step works relative to one descriptor of that
// directory opened following no link, and the target is never followed: a
// path in which a symbolic link has come to stand is refused (failure_text),
// nothing written through it. Where a rename would change what the file is,
// or no temporary file can be made beside it, it is opened, truncated and
// written in place instead (a failure midway then leaves part of the
// content): a file with more than one link, a directory the process may not
// write (EACCES, EPERM, EROFS making the temporary), a name too long for a
// temporary one, an owner or group the process may not give the new file.
// Any other failure to make the temporary file (ENOSPC, EDQUOT, ...) answers
// system_text of that error and leaves the file untouched. Refuses
// (system_text) what opening the target for writing would refuse, and a path
// of PATH_MAX bytes or more (ENAMETOOLONG, as opening it to read does). A new
// file gets 0666 less the umask; an existing one keeps its mode, owner and
// group, which its temporary file takes only once written: until then the
// temporary file is readable by its owner alone (0600).
std::expected<void, std::string> replace_file(const std::string& path, std::string_view content);

// Makes every temporary file of replace_file fail to be made with `err`, as
// though the system answered it; 0 ends that. Process-wide.
void fail_temporary_files_for_tests(int err);
// Calls `observe` with the descriptor of every temporary file of
// replace_file as soon as it is made; nullptr ends that. Process-wide.
void observe_temporary_files_for_tests(void (*observe)(int fd));

}  // namespace vey::Builtin_tools::File_io
