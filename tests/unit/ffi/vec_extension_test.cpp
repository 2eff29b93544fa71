/*
 * Checks where the vec0 extension is looked for and which source wins: a path set through the
 * interface, then the environment variable, then the search in fixed places. The tests change the
 * override, the environment and the working directory, all of which belong to the whole process,
 * so they are reset at the end. The last test reruns the search test in a child process started by
 * a relative path.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ffi/vey_capi_vec.hpp"
#include "platform/process/process.hpp"
#include "vey_capi.h"

namespace vey::Vey_capi {
namespace {

namespace fs = std::filesystem;

struct Temp_dir {
  // The name joins the process id and the test name, so the parent and the child that reruns a
  // test do not share a directory.
  fs::path path = fs::temp_directory_path() / ("vey_vec_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Temp_dir() { fs::create_directories(path); }
  ~Temp_dir() { fs::remove_all(path); }
  std::string touch(const std::string& relative) const {
    fs::path file = path / relative;
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(file) << "x";
    return file.string();
  }
};

TEST(Vey_capi, VecExtensionFileName) {
  struct Case {
    const char* vey_os;
    const char* name;
  };
  // The match is exact and case-sensitive: "darwin" gives the dylib, while "Darwin" falls back to
  // vec0.so like an unset or unknown system.
  const Case cases[] = {{nullptr, "vec0.so"},  {"darwin", "vec0.dylib"}, {"macos", "vec0.dylib"},
                        {"Darwin", "vec0.so"}, {"linux", "vec0.so"},     {"", "vec0.so"}};
  for (const auto& c : cases) EXPECT_EQ(vec_extension_file_name(c.vey_os), c.name) << (c.vey_os ? c.vey_os : "unset");
}

TEST(Vey_capi, VecExtensionCandidates) {
  // The library's directory is tried with the preferred name and then with all three suffixes. A
  // preferred vec0.dylib therefore appears twice, as duplicates are not removed. The two fixed
  // directories get the preferred name only.
  EXPECT_EQ(vec_extension_candidates("/opt/lib", "vec0.dylib"),
            (std::vector<std::string>{
                "/opt/lib/vec0.dylib",
                "/opt/lib/vec0.so",
                "/opt/lib/vec0.dylib",
                "/opt/lib/vec0.dll",
                "/usr/local/lib/vey/vec0.dylib",
                "/usr/local/share/vey/vec0.dylib",
            }));
  // An unknown library directory adds no candidates, so the list starts with the fixed places and
  // not with a path such as "/vec0.so".
  EXPECT_EQ(vec_extension_candidates("", "vec0.so").front(), "/usr/local/lib/vey/vec0.so");
}

// The search, then the override that takes precedence over it.
TEST(Vey_capi, VecExtensionSearchAndOverride) {
  reset_vec_extension_override_for_tests();
  Temp_dir dir;
  // Kept so that the working directory can be restored before Temp_dir removes the directory the
  // test moved into.
  auto old_cwd = fs::current_path();
  fs::current_path(dir.path);
  unsetenv("VEY_OS");
  unsetenv("VEY_VEC_EXTENSION_PATH");

  auto missing = vec_extension_path();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "vec_extension_path: cannot find vec0.so in any known location. Tried: vey_capi's directory, "
            "/usr/local/lib/vey/ and /usr/local/share/vey/. Call vey_set_vec_extension_path() to set an absolute "
            "path.");

  // A file a model could write into the working directory is never loaded.
  dir.touch("vendor/sqlite-vec/linux-x86_64/vec0.so");
  dir.touch("vec0.so");
  EXPECT_FALSE(vec_extension_path());

  std::string from_env = dir.touch("env/vec0.so");
  setenv("VEY_VEC_EXTENSION_PATH", (dir.path / "env/absent.so").c_str(), 1);
  // A variable that names an absent file gives an error, although a usable file lies beside it.
  EXPECT_FALSE(vec_extension_path());
  setenv("VEY_VEC_EXTENSION_PATH", from_env.c_str(), 1);
  EXPECT_EQ(vec_extension_path(), from_env);

  std::string chosen = dir.touch("chosen/vec0.so");
  // Each refused path answers -1 and leaves the earlier choice alone: first the environment's file
  // still counts, and later the chosen one survives another refusal.
  EXPECT_EQ(vey_set_vec_extension_path((dir.path / "nothing.so").c_str()), -1);
  EXPECT_EQ(vey_set_vec_extension_path(dir.path.c_str()), -1);  // a directory is no file
  EXPECT_EQ(vey_set_vec_extension_path(nullptr), -1);
  EXPECT_EQ(vec_extension_path(), from_env);
  EXPECT_EQ(vey_set_vec_extension_path(chosen.c_str()), 0);
  EXPECT_EQ(vey_set_vec_extension_path((dir.path / "nothing.so").c_str()), -1);
  // The variable is still set here, which proves that the override goes before it.
  EXPECT_EQ(vec_extension_path(), chosen);

  unsetenv("VEY_VEC_EXTENSION_PATH");
  fs::current_path(old_cwd);
  reset_vec_extension_override_for_tests();
}

// The loader names a file started or loaded by a relative path relatively:
// that name must not be read against a working directory changed since. The
// search above, rerun in a child started as "./test_ffi" from its own
// directory, still finds nothing in its new working directory.
TEST(Vey_capi, VecExtensionSearchAfterRelativeStart) {
  // The link gives the full path of the running binary, from which both the relative name and the
  // start directory are derived.
  fs::path self = fs::read_symlink("/proc/self/exe");
  Process::spawn_options options;
  // The filter picks a single other test; without it the child would run this test too and spawn
  // children of its own.
  options.argv = {"./" + self.filename().string(), "--gtest_filter=Vey_capi.VecExtensionSearchAndOverride"};
  options.cwd = self.parent_path().string();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // Split at the first equals sign only, as values may contain more: "A=b=c" becomes "A" and
    // "b=c".
    auto equals = text.find('=');
    if (equals != std::string::npos) options.env.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  auto child = Process::Child::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  std::string output;
  // The output is drained before waiting for the exit, because a child that fills its pipe would
  // block and never end.
  auto drained = child->drain([&](Process::stream, std::string_view bytes) { output += bytes; },
                              Process::deadline_after(120), std::stop_token{});
  ASSERT_TRUE(drained && *drained == Process::wait_end::Done);
  auto status = child->wait(Process::deadline_after(120), std::stop_token{});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Process::exit_status{Process::exit_status::kind::Exited, 0})) << output;
  // A filter that matches nothing can also exit with 0, so the summary line is needed to prove
  // that the one test really ran.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

}  // namespace
}  // namespace vey::Vey_capi
