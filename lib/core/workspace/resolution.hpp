// Resolving a path one component at a time from descriptors of the
// directories reached (internal to lib/core/workspace; Workspace's
// canonicalize and admit_link contracts say what it answers).
//
// Threads: every function may be called from any thread; a call keeps its
// state to itself, but for descriptors: one whose open finds none left waits
// (2 s at most) while other calls hold more than one, and these let the
// listings they keep go meanwhile.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/types/error.hpp"

namespace vey::Workspace::Resolution {

// The canonical form of the absolute `path`, resolved from "/"; resolved
// once more where a directory it stood in moved meanwhile, and refused
// (Invalid_input "path cannot be resolved: the path changed while it was
// resolved") where that happens again.
Result<std::string> of_path(std::string_view path);

// The canonical form of `dir_path` + "/" + `name`, where `name` is one entry
// (never split at a backslash) of the directory open as `dir_fd`, whose
// canonical path is `dir_path`: the entry is looked up there, and a link's
// target resolved from there. `dir_fd` stays the caller's (a duplicate is
// used); Invalid_input "path cannot be resolved: <reason>" where it cannot
// be duplicated. A climb above `dir_fd` must reach the directory that its
// path names, opened from "/" following no link; where it does not, where
// that path is too long to open, or where a directory the resolution stood
// in moved meanwhile, it is resolved once more from "/" (each component of
// `dir_path` one name, then `name`), and a second move refused as of_path
// refuses it.
Result<std::string> of_entry(int dir_fd, std::string_view dir_path, std::string_view name);

// Counts `n` look-ups made to resolve paths (realpath's components, for
// instance), for tests.
void count_look_ups(std::size_t n);
// The look-ups counted since the process started.
std::size_t look_ups();
// See Workspace::entries_read_for_tests, listings_opened_for_tests,
// directory_size_for_tests, prices_for_tests, list_directories_for_tests and
// before_climbing_for_tests.
std::size_t entries_read_for_tests();
std::size_t listings_opened_for_tests();
bool directory_size_for_tests(const std::string& dir, std::optional<off_t> size);
void prices_for_tests(std::optional<std::pair<std::int64_t, std::int64_t>> look_up_and_entry);
void list_for_tests(std::optional<bool> at_once);
void before_climbing_for_tests(std::function<void()> f);

}  // namespace vey::Workspace::Resolution
