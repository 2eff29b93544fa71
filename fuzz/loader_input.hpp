// Runs a document loader over the input: the bytes are written to a file in a
// workspace of this process's own, then loaded as a user's file would be.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/workspace/workspace.hpp"
#include "fuzz/fuzz_input.hpp"
#include "platform/log.hpp"
#include "rag/document.hpp"

namespace vey::Fuzz {

class Loader_input {
 public:
  explicit Loader_input(std::string file_name) {
    // Not in memory: the workspace refuses paths under /dev.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vey_fuzz_XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    path_ = dir_ + "/" + file_name;
    auto ws = Workspace::of_dir(std::nullopt, dir_);
    if (!ws) std::abort();
    workspace_ = *ws;
    // The loaders' warnings about bad files are expected by the thousand.
    Log::set_sink_for_tests([](Log::Level, std::string_view) {});
  }

  // Writes the bytes and loads them with `make`. The file is made anew each
  // time: a file truncated and rewritten is flushed to disk at its close.
  void load(Document::maker make, const std::uint8_t* data, std::size_t size) {
    std::remove(path_.c_str());
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    if (auto loader = make(*workspace_, path_)) (void)loader->load();
  }

 private:
  std::string dir_;
  std::string path_;
  std::optional<Workspace::t> workspace_;
};

}  // namespace vey::Fuzz
