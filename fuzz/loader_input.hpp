// Runs a document loader over the input: the bytes are written to a file in a
// workspace of this process's own, then loaded as a user's file would be.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) std::abort();
    auto ws = Workspace::of_dir(std::nullopt, dir_);
    if (!ws) std::abort();
    workspace_ = *ws;
    // The loaders' warnings about bad files are expected by the thousand.
    Log::set_sink_for_tests([](Log::Level, std::string_view) {});
  }

  // Writes the bytes over the file's old content, cuts it to their length and
  // loads them with `make`. The file stays open: no file is made per input,
  // and none is emptied and rewritten (that is flushed to disk at its close).
  void load(Document::maker make, const std::uint8_t* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) std::abort();
    if (auto loader = make(*workspace_, path_)) (void)loader->load();
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  std::optional<Workspace::t> workspace_;
};

}  // namespace vey::Fuzz
