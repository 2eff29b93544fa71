// A workspace in a fresh temporary directory, for tests that need sandboxed
// paths.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/workspace/workspace.hpp"

namespace vey::testing {

// Owns its directory: made on construction, deleted with its contents on destruction, so admitted
// paths must not be used after that.
class Temp_workspace {
 public:
  Temp_workspace() {
    // The counter separates instances within one process, and the process id separates test
    // processes running at once.
    static std::atomic<int> n{0};
    root_ = std::filesystem::temp_directory_path() /
            ("vey_bash_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(root_);
    ws_ = Workspace::of_dir(Workspace::make_policy({}), root_.string()).value();
  }
  ~Temp_workspace() {
    // With an error code remove_all reports failure without throwing, which would terminate the
    // program from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const Workspace::t& ws() const { return ws_; }
  const std::filesystem::path& root() const { return root_; }
  Workspace::sandboxed_path admit(const std::string& p = ".") const { return Workspace::admit(ws_, p).value(); }

 private:
  std::filesystem::path root_;
  Workspace::t ws_;
};

}  // namespace vey::testing
