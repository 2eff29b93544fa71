#include "ffi/vey_capi_vec.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace vey::Vey_capi {

namespace {

std::mutex g_override_mutex;
std::optional<std::string> g_override;  // guarded by g_override_mutex

bool file_exists(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// The directory of the file this code was loaded from (the shared library, or
// the executable it is linked into), absolute; empty when the loader cannot
// say. The loader keeps the name it was given, which may be relative to the
// working directory of that moment: it is resolved once, while the file is
// loaded, since the host may change directory later (into a workspace).
std::string library_directory_at_load() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&vec_extension_path), &info) == 0 || info.dli_fname == nullptr ||
      *info.dli_fname == '\0')
    return {};
  std::error_code ec;
  auto file = std::filesystem::absolute(info.dli_fname, ec);
  if (ec) return {};
  return file.lexically_normal().parent_path().string();
}

const std::string g_library_directory = library_directory_at_load();

std::string join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += '/';
  path += name;
  return path;
}

// The file name for this kind of system; absent for an unsupported one.
std::optional<std::string> platform_file_name() {
#if defined(_WIN32)
  return "vec0.dll";
#elif defined(__unix__) || defined(__APPLE__)
  return vec_extension_file_name(std::getenv("VEY_OS"));
#else
  return std::nullopt;
#endif
}

}  // namespace

int set_vec_extension_path_override(const std::string& path) {
  if (!file_exists(path)) return -1;
  std::lock_guard lock(g_override_mutex);
  g_override = path;
  return 0;
}

void reset_vec_extension_override_for_tests() {
  std::lock_guard lock(g_override_mutex);
  g_override.reset();
}

std::string vec_extension_file_name(const char* vey_os) {
  std::string_view os = vey_os ? vey_os : "";
  return os == "darwin" || os == "macos" ? "vec0.dylib" : "vec0.so";
}

std::vector<std::string> vec_extension_candidates(std::string_view library_dir, std::string_view file_name) {
  std::vector<std::string> paths;
  if (!library_dir.empty())
    for (std::string_view name : {file_name, std::string_view("vec0.so"), std::string_view("vec0.dylib"),
                                  std::string_view("vec0.dll")})
      paths.push_back(join(library_dir, name));
  paths.push_back(join("/usr/local/lib/vey", file_name));
  paths.push_back(join("/usr/local/share/vey", file_name));
  return paths;
}

std::expected<std::string, std::string> vec_extension_path() {
  {
    std::lock_guard lock(g_override_mutex);
    if (g_override) return *g_override;
  }
  if (const char* env = std::getenv("VEY_VEC_EXTENSION_PATH"); env && file_exists(env)) return std::string(env);
  auto platform_name = platform_file_name();
  if (!platform_name) return std::unexpected(std::string("vec_extension_path: unsupported operating system type"));
  const std::string& name = *platform_name;
  for (const auto& path : vec_extension_candidates(g_library_directory, name))
    if (file_exists(path)) return path;
  return std::unexpected("vec_extension_path: cannot find " + name +
                         " in any known location. Tried: vey_capi's directory, /usr/local/lib/vey/ and "
                         "/usr/local/share/vey/. Call vey_set_vec_extension_path() to set an absolute path.");
}

}  // namespace vey::Vey_capi
