// Opening a path exactly as it was checked. A canonical path (absolute, every
// symbolic link already resolved, no "." or ".." component) names the file a
// check looked at only while no component of it has become a symbolic link
// since: these functions open such a path refusing to follow any link on the
// way, so a path swapped for a link after the check is refused, not followed.
//
// The kernel resolves the path in one call where it can (openat2 with
// RESOLVE_NO_SYMLINKS); where that call is missing or filtered (ENOSYS, or
// EPERM under a container's system-call filter), the path is walked one
// component at a time from "/", each step refusing a link.
//
// Every descriptor returned is close-on-exec. Errors are errno values; a
// path that met a symbolic link gives ELOOP (see error_text for the text a
// caller shows). Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vey::Checked_open {

// Opens the canonical path `path` with `flags` (O_CLOEXEC and O_NOFOLLOW
// added; `mode` for O_CREAT), following no symbolic link in any component.
// EINVAL for a path that is not absolute or holds "." or "..".
std::expected<int, int> open(std::string_view path, int flags, mode_t mode = 0);

// Opens `name`, one component (no "/"; not "." or ".."), in the directory
// `dir_fd`, not following it when it is a symbolic link.
std::expected<int, int> open_in(int dir_fd, std::string_view name, int flags, mode_t mode = 0);

// The text for a failure of open: for ELOOP what stands in `opened` (the
// path that was opened, when `path` names it otherwise): "<path>: a symbolic
// link stands in it (its links loop, or nest too deep to follow)" when
// following its links fails so (a canonical form could not be had for it,
// nothing changed), else "<path>: a symbolic link stands in it (it changed
// since it was checked)"; for any other error "<path>: <strerror>".
std::string error_text(std::string_view path, int error, std::string_view opened = {});

// Tests: makes open walk component by component as where openat2 is missing.
void force_walk_for_tests(bool on);
// Tests: the path components that open and open_in have had the system look
// up since the process started (openat2 counted as the components it is
// given). Thread-safe.
std::size_t components_for_tests();

}  // namespace vey::Checked_open
