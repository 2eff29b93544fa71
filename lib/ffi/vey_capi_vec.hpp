// Where the SQLite vector extension's file is: a process-wide override, the
// environment, then a fixed list of places.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vey::Vey_capi {

// When a file (not a directory) exists at `path`, makes it the override for
// every runtime and answers 0; otherwise answers -1 and keeps the override.
// Thread-safe.
int set_vec_extension_path_override(const std::string& path);

// Forgets the override.
void reset_vec_extension_override_for_tests();

// The extension file: the override; else VEY_VEC_EXTENSION_PATH when a file
// exists there; else the first existing file of vec_extension_candidates.
// Fails with a message naming the places tried.
std::expected<std::string, std::string> vec_extension_path();

// The file name to look for: "vec0.dylib" when `vey_os` (the value of VEY_OS,
// null when unset) is exactly "darwin" or "macos", else "vec0.so".
std::string vec_extension_file_name(const char* vey_os);

// The places to try, in order: the interface library's directory with
// `file_name`, "vec0.so", "vec0.dylib" and "vec0.dll" (left out when
// `library_dir` is empty); /usr/local/lib/vey and /usr/local/share/vey. Never
// the current directory: it is the default workspace, where models write.
std::vector<std::string> vec_extension_candidates(std::string_view library_dir, std::string_view file_name);

}  // namespace vey::Vey_capi
